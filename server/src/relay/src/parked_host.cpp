#include "parked_host.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace harborvale::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Reads a parked host's frames straight from its socket and forgets them. It
// reads no byte past the frame it is in, so the WebSocket layer, which has
// read nothing since the handshake, takes over at a message boundary as if
// the discarded messages had never been sent.
class FrameSkipper {
 public:
  enum class Outcome { Drained, AtBoundary, Gone, Busy };

  bool at_message_boundary() const { return header_size_ == 0 && !in_message_; }

  // Reads what has arrived, without waiting. With `stop_at_boundary` it stops
  // at the end of a message. Busy: it read much and leaves room for others.
  Outcome discard_available(tcp::socket& socket, bool stop_at_boundary) {
    // The bytes read are never looked at.
    thread_local std::array<unsigned char, 64 * 1024> discarded;
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
      if (stop_at_boundary && at_message_boundary()) return Outcome::AtBoundary;
      const bool in_header = header_size_ < header_wanted_;
      const auto room = in_header ? asio::buffer(header_.data() + header_size_, header_wanted_ - header_size_)
                                  : asio::buffer(discarded.data(), std::min<std::uint64_t>(payload_left_, discarded.size()));
      error_code ec;
      const std::size_t got = socket.read_some(room, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return Outcome::Drained;
      if (ec) return Outcome::Gone;
      if (in_header) {
        header_size_ += got;
        if (header_size_ == header_wanted_ && !header_read()) return Outcome::Gone;
      } else {
        payload_left_ -= got;
      }
      if (header_size_ == header_wanted_ && payload_left_ == 0) frame_read();
      if (closing_) return Outcome::Gone;
    }
    return Outcome::Busy;
  }

 private:
  static constexpr int kReadsPerTurn = 64;

  // False for a length no peer can mean (the top bit is reserved).
  bool header_read() {
    const unsigned char length = header_[1] & 0x7F;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    const std::size_t mask = (header_[1] & 0x80) != 0 ? 4 : 0;
    if (header_wanted_ == 2 && extended + mask != 0) {
      header_wanted_ = 2 + extended + mask;
      return true;
    }
    if (extended == 0) {
      payload_left_ = length;
    } else {
      payload_left_ = 0;
      for (std::size_t i = 0; i < extended; ++i) payload_left_ = (payload_left_ << 8) | header_[2 + i];
    }
    return (payload_left_ >> 63) == 0;
  }

  void frame_read() {
    const bool fin = (header_[0] & 0x80) != 0;
    const unsigned opcode = header_[0] & 0x0F;
    if (opcode == 0x8) closing_ = true;  // the host is leaving
    // Control frames may come between the frames of a message.
    if (opcode < 0x8) in_message_ = !fin;
    header_size_ = 0;
    header_wanted_ = 2;
  }

  std::array<unsigned char, 14> header_{};
  std::size_t header_size_ = 0;
  std::size_t header_wanted_ = 2;
  std::uint64_t payload_left_ = 0;
  bool in_message_ = false;
  bool closing_ = false;
};

void forget_in_map(WaitingHosts& hosts, std::uint64_t remote_id, const ParkedHost* host) {
  auto map = hosts.lock();
  if (!map) return;
  const auto it = (**map).find(remote_id);
  if (it != (**map).end() && it->second.get() == host) (**map).erase(it);
}

}  // namespace

asio::awaitable<void> send_bare_close(RelayStream& stream) {
  static constexpr unsigned char close_frame[] = {0x88, 0x00};
  co_await asio::async_write(stream.next_layer(), asio::buffer(close_frame), as_result);
}

ParkedHost::ParkedHost(std::unique_ptr<RelayStream> stream, std::shared_ptr<void> place, std::string address,
                       std::shared_ptr<void> parked_place)
    : stream_(std::move(stream)),
      place_(std::move(place)),
      address_(std::move(address)),
      parked_place_(std::move(parked_place)),
      handover_deadline_(stream_->get_executor()) {}

asio::awaitable<void> ParkedHost::wait_for_viewer(std::shared_ptr<ParkedHost> host, std::uint64_t remote_id,
                                                  std::shared_ptr<RelayContext> relay) {
  auto& socket = host->stream_->next_layer();
  error_code ignored;
  socket.non_blocking(true, ignored);
  FrameSkipper skipper;
  bool gone = false;
  while (!gone && !(host->viewer_ && skipper.at_message_boundary())) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, as_result);
    if (host->replaced_) co_return;
    // A viewer's arrival cancels the wait; its deadline does too, with the mark set.
    if (ec && !(ec == asio::error::operation_aborted && host->viewer_ && !host->handover_expired_)) {
      gone = true;
      break;
    }
    switch (skipper.discard_available(socket, host->viewer_ != nullptr)) {
      case FrameSkipper::Outcome::Gone:
        gone = true;
        break;
      case FrameSkipper::Outcome::Busy:
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        break;
      case FrameSkipper::Outcome::Drained:
      case FrameSkipper::Outcome::AtBoundary:
        break;
    }
  }
  host->ended_ = true;
  host->parked_place_.reset();
  host->handover_deadline_.cancel();
  if (gone) {
    forget_in_map(*relay->hosts, remote_id, host.get());
    host->stream_->next_layer().close(ignored);
    // Taken out of the map just as the host went: the viewer learns it as before.
    if (host->viewer_) {
      relay->print_no_host(remote_id);
      co_await send_bare_close(*host->viewer_);
    }
    co_return;
  }

  socket.non_blocking(false, ignored);
  // From here on everything the host sends reaches the viewer.
  relay->console->out(fmt::format("relay: pairing client with host {}", remote_id));
  auto& viewer = *host->viewer_;
  using namespace asio::experimental::awaitable_operators;
  co_await (relay_pump(*host->stream_, viewer) && relay_pump(viewer, *host->stream_));
  relay->console->out("relay: session ended");
}

void ParkedHost::take_viewer(std::shared_ptr<ParkedHost> host, std::uint64_t remote_id,
                             std::unique_ptr<RelayStream> viewer, std::shared_ptr<void> viewer_place,
                             std::shared_ptr<RelayContext> relay) {
  auto executor = host->stream_->get_executor();
  asio::post(executor, [host = std::move(host), remote_id, viewer = std::move(viewer),
                        viewer_place = std::move(viewer_place), relay = std::move(relay)]() mutable {
    if (host->ended_) {
      relay->print_no_host(remote_id);
      auto executor = host->stream_->get_executor();
      asio::co_spawn(
          executor,
          [](std::unique_ptr<RelayStream> viewer, std::shared_ptr<void>) -> asio::awaitable<void> {
            co_await send_bare_close(*viewer);
          }(std::move(viewer), std::move(viewer_place)),
          asio::detached);
      return;
    }
    host->viewer_ = std::move(viewer);
    host->viewer_place_ = std::move(viewer_place);
    host->handover_deadline_.expires_after(relay->limits.handshake_timeout);
    host->handover_deadline_.async_wait([host](error_code ec) {
      if (ec || host->ended_) return;
      host->handover_expired_ = true;
      error_code ignored;
      host->stream_->next_layer().cancel(ignored);
    });
    error_code ignored;
    host->stream_->next_layer().cancel(ignored);
  });
}

void ParkedHost::replace(std::shared_ptr<ParkedHost> host) {
  auto executor = host->stream_->get_executor();
  asio::post(executor, [host = std::move(host)] {
    host->replaced_ = true;
    host->ended_ = true;
    host->parked_place_.reset();
    error_code ignored;
    host->stream_->next_layer().close(ignored);
  });
}

}  // namespace harborvale::relay
