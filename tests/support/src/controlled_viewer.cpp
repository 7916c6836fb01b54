/*
 * Plays a viewer over a raw WebSocket to the relay, for tests that need control over how it reads.
 * The constructor connects and sends the session-open request, then hands the stream to an
 * io_context on a thread of its own. There, read_next keeps only the newest video frame and
 * ping_next optionally pings. Test threads meet that thread through mutex_ and changed_ in
 * frame_after, wait_ended and relay_pings, and stop_reading makes the viewer stop consuming so the
 * relay feels backpressure.
 */
#include "harborvale/test_support/controlled_viewer.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

#include <span>
#include <stdexcept>
#include <string>

#include "harborvale/base/clock.hpp"
#include "harborvale/protocol/wire.hpp"
#include "harborvale/relay_address/relay_credentials.hpp"
#include "harborvale/viewer/remote_session.hpp"

namespace harborvale::test_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

ControlledViewer::ControlledViewer(const ViewerAttempt& attempt, std::uint64_t remote_id,
                                   std::optional<std::chrono::milliseconds> ping_every)
    : ping_every_(ping_every) {
  // ws://host:port/target
  const std::string url = attempt.url;
  const auto authority_at = url.find("://");
  if (authority_at == std::string::npos) throw std::runtime_error("controlled viewer: no scheme in " + url);
  const auto target_at = url.find('/', authority_at + 3);
  const std::string authority = url.substr(authority_at + 3, target_at - authority_at - 3);
  const std::string target = target_at == std::string::npos ? "/" : url.substr(target_at);
  const auto colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const auto port = static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1)));

  // A small receive buffer of its own, so that a viewer that stops reading
  // holds back its relay at once rather than after megabytes.
  auto& socket = beast::get_lowest_layer(ws_);
  socket.open(net::ip::tcp::v4());
  // Set before connect so that the small buffer shapes the window the connection starts with.
  socket.set_option(net::socket_base::receive_buffer_size(64 * 1024));
  socket.connect({net::ip::make_address(host), port});
  socket.set_option(net::ip::tcp::no_delay(true));
  ws_.set_option(websocket::stream_base::decorator([ticket = attempt.ticket](websocket::request_type& request) {
    if (!ticket.empty()) request.set(std::string(relay_address::kTicketHeader), ticket);
  }));
  ws_.read_message_max(64 * 1024 * 1024);
  ws_.handshake(authority, target);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    std::lock_guard lock(mutex_);
    ++relay_pings_;
  });
  // Written synchronously before the io thread starts, so no other operation on the stream can run
  // beside it.
  const auto opening = protocol::encode_control_message(viewer::session_open_request(remote_id, base::unix_ms_now()));
  if (!opening) throw std::runtime_error("controlled viewer: cannot encode the opening request");
  ws_.binary(true);
  ws_.write(net::buffer(*opening));

  read_next();
  if (ping_every_) ping_next();
  thread_ = std::thread([this] {
    try {
      io_.run();
    } catch (const std::exception&) {
      // An exception from any handler ends the viewer and wakes its waiters.
      end();
    }
  });
}

ControlledViewer::~ControlledViewer() {
  // Posted so that the cancel and the close run on the io thread, never beside its handlers. The
  // read then fails and rearms nothing, so run() can return for the join.
  net::post(io_, [this] {
    beast::error_code ignored;
    ping_timer_.cancel();
    beast::get_lowest_layer(ws_).close(ignored);
  });
  thread_.join();
}

std::unique_ptr<ControlledViewer> ControlledViewer::connect_for_frame(
    const std::function<std::optional<ViewerAttempt>()>& next_attempt, std::uint64_t remote_id,
    std::optional<std::chrono::milliseconds> ping_every, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const auto attempt = next_attempt();
    if (!attempt) return nullptr;
    try {
      auto viewer = std::make_unique<ControlledViewer>(*attempt, remote_id, ping_every);
      // frame_after(0) accepts any frame whose sequence is above 0. A failed connect or handshake
      // throws and counts as a failed try. Either way, the viewer is destroyed before the
      // half-second pause.
      if (viewer->frame_after(0)) return viewer;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(500ms);
  }
  return nullptr;
}

void ControlledViewer::read_next() {
  ws_.async_read(buffer_, [this](beast::error_code failed, std::size_t) {
    if (failed) return end();
    const auto data = buffer_.cdata();
    auto message = protocol::decode_control_message(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
    // The buffer is emptied after each message so the next read starts clean. Only video frames
    // are kept, and each one replaces the one before.
    buffer_.consume(buffer_.size());
    if (message) {
      if (auto* frame = std::get_if<protocol::VideoFrameEnvelope>(&*message)) {
        std::lock_guard lock(mutex_);
        newest_ = std::move(frame->payload);
        changed_.notify_all();
      }
    }
    // reading_ is checked only after a message arrives, so after stop_reading the read already
    // waiting can still take in one more message.
    if (reading_) read_next();
  });
}

void ControlledViewer::ping_next() {
  ping_timer_.expires_after(*ping_every_);
  ping_timer_.async_wait([this](beast::error_code cancelled) {
    if (cancelled) return;
    ws_.async_ping({}, [this](beast::error_code failed) {
      if (failed) return end();
      ping_next();
    });
  });
}

void ControlledViewer::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void ControlledViewer::stop_reading() {
  net::post(io_, [this] { reading_ = false; });
}

std::optional<protocol::VideoFrameMessage> ControlledViewer::frame_after(std::uint64_t sequence,
                                                                         std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Waits for a newer frame, for the end or for `limit`. With the newest frame at sequence 5,
  // frame_after(5) waits for sequence 6 or later. A newer frame is still returned after the end.
  changed_.wait_for(lock, limit, [&] { return ended_ || (newest_ && newest_->sequence > sequence); });
  if (newest_ && newest_->sequence > sequence) return newest_;
  return std::nullopt;
}

bool ControlledViewer::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ended_; });
}

std::size_t ControlledViewer::relay_pings() const {
  std::lock_guard lock(mutex_);
  return relay_pings_;
}

}  // namespace harborvale::test_support
