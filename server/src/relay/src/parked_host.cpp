#include "parked_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harborvale::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Reads a parked host's frames straight from its socket: the payload of a
// Ping is kept for its answer, everything else is forgotten as it is read.
// It reads no byte past the frame it is in, so the WebSocket layer, which has
// read nothing since the handshake, takes over at a message boundary as if
// the discarded messages had never been sent.
class FrameSkipper {
 public:
  enum class Outcome { Drained, AtBoundary, Gone, Busy };

  bool at_message_boundary() const { return header_size_ == 0 && !in_message_; }
  // The payload of the latest Ping read and not yet taken.
  std::optional<std::string> take_ping() { return std::exchange(ping_, std::nullopt); }

  // Reads what has arrived, without waiting; `heard` is set when any byte
  // came. With `stop_at_boundary` it stops at the end of a message. Busy: it
  // read much and leaves room for others.
  Outcome discard_available(tcp::socket& socket, bool stop_at_boundary, bool& heard) {
    // The bytes read are never looked at.
    thread_local std::array<unsigned char, 64 * 1024> discarded;
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
      if (stop_at_boundary && at_message_boundary()) return Outcome::AtBoundary;
      const bool in_header = header_size_ < header_wanted_;
      const auto room =
          in_header   ? asio::buffer(header_.data() + header_size_, header_wanted_ - header_size_)
          : control() ? asio::buffer(control_.data() + control_size_, payload_left_)
                      : asio::buffer(discarded.data(), std::min<std::uint64_t>(payload_left_, discarded.size()));
      error_code ec;
      const std::size_t got = socket.read_some(room, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return Outcome::Drained;
      if (ec) return Outcome::Gone;
      heard = true;
      if (in_header) {
        header_size_ += got;
        if (header_size_ == header_wanted_ && !header_read()) return Outcome::Gone;
      } else {
        payload_left_ -= got;
        if (control()) control_size_ += got;
      }
      if (header_size_ == header_wanted_ && payload_left_ == 0) frame_read();
      if (closing_) return Outcome::Gone;
    }
    return Outcome::Busy;
  }

 private:
  static constexpr int kReadsPerTurn = 64;

  unsigned opcode() const { return header_[0] & 0x0F; }
  bool control() const { return opcode() >= 0x8; }

  // False for a length no peer can mean (the top bit is reserved), and for a
  // control frame that is fragmented or longer than a control frame may be.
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
    if (control() && ((header_[0] & 0x80) == 0 || payload_left_ > kMaxControlPayload)) return false;
    control_size_ = 0;
    return (payload_left_ >> 63) == 0;
  }

  void frame_read() {
    const bool fin = (header_[0] & 0x80) != 0;
    if (opcode() == 0x8) closing_ = true;  // the host is leaving
    if (opcode() == 0x9) {
      // A control frame's length needs no extended field: its mask key, if
      // any, follows the first two bytes.
      std::string payload(reinterpret_cast<const char*>(control_.data()), control_size_);
      if (header_wanted_ == 6) {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ header_[2 + i % 4]);
      }
      ping_ = std::move(payload);
    }
    // Control frames may come between the frames of a message.
    if (!control()) in_message_ = !fin;
    header_size_ = 0;
    header_wanted_ = 2;
  }

  static constexpr std::size_t kMaxControlPayload = 125;
  std::array<unsigned char, 14> header_{};
  std::size_t header_size_ = 0;
  std::size_t header_wanted_ = 2;
  std::uint64_t payload_left_ = 0;
  std::array<unsigned char, kMaxControlPayload> control_{};
  std::size_t control_size_ = 0;
  std::optional<std::string> ping_;
  bool in_message_ = false;
  bool closing_ = false;
};

// Takes `host` out of its ID's entry: as its parked host, if it still is, and
// from its live connections. With the map's lock held.
void forget_locked(std::unordered_map<std::uint64_t, HostsOfId>& map, std::uint64_t remote_id,
                   const ParkedHost* host) {
  const auto it = map.find(remote_id);
  if (it == map.end()) return;
  auto& hosts = it->second;
  if (hosts.parked.get() == host) hosts.parked.reset();
  std::erase_if(hosts.live, [host](const HostsOfId::Live& live) { return live.host == host; });
  if (!hosts.parked && hosts.live.empty()) map.erase(it);
}

}  // namespace

asio::awaitable<void> send_bare_close(RelayStream& stream) {
  static constexpr unsigned char close_frame[] = {0x88, 0x00};
  co_await asio::async_write(stream.next_layer(), asio::buffer(close_frame), as_result);
}

ParkedHost::ParkedHost(std::unique_ptr<RelayStream> stream, std::shared_ptr<void> place, std::string address,
                       std::shared_ptr<void> host_place, const RelayLimits& limits)
    : stream_(std::move(stream)),
      place_(std::move(place)),
      address_(std::move(address)),
      host_place_(std::move(host_place)),
      ping_interval_(limits.ping_interval),
      receive_deadline_(limits.receive_deadline),
      deadline_(limits.ping_interval, limits.receive_deadline),
      keepalive_(stream_->get_executor()),
      handover_deadline_(stream_->get_executor()),
      write_done_(stream_->get_executor(), asio::steady_timer::time_point::max()) {}

bool ParkedHost::park(std::uint64_t remote_id, std::shared_ptr<ParkedHost> host, bool over_address_bound,
                      RelayContext& relay) {
  // Ended after the lock is released: ending one posts to its strand.
  std::vector<std::shared_ptr<ParkedHost>> ended;
  {
    auto map = relay.hosts->lock();
    if (!map) return false;
    auto& hosts = (**map)[remote_id];
    const auto end_live = [&](auto it) {
      if (auto live = it->handle.lock()) ended.push_back(std::move(live));
      if (hosts.parked.get() == it->host) hosts.parked.reset();
      return hosts.live.erase(it);
    };
    bool freed_own_place = false;
    if (hosts.parked) {
      freed_own_place = hosts.parked->address() == host->address();
      const auto* replaced = hosts.parked.get();
      end_live(std::find_if(hosts.live.begin(), hosts.live.end(),
                            [replaced](const HostsOfId::Live& live) { return live.host == replaced; }));
    }
    if (over_address_bound && !freed_own_place) {
      const auto own = std::find_if(hosts.live.begin(), hosts.live.end(),
                                    [&](const HostsOfId::Live& live) { return live.address == host->address(); });
      if (own != hosts.live.end()) end_live(own);
    }
    while (!hosts.live.empty() && hosts.live.size() >= relay.limits.max_host_connections_per_id) {
      end_live(hosts.live.begin());
    }
    hosts.live.push_back({host.get(), host, host->address()});
    hosts.parked = std::move(host);
  }
  for (auto& host : ended) end(std::move(host));
  relay.console->out(fmt::format("relay: host {} waiting for a peer", remote_id));
  return true;
}

bool ParkedHost::holds_connection_from(WaitingHosts& hosts, std::uint64_t remote_id, const std::string& address) {
  auto map = hosts.lock();
  if (!map) return false;
  const auto it = (**map).find(remote_id);
  if (it == (**map).end()) return false;
  return std::ranges::any_of(it->second.live, [&](const HostsOfId::Live& live) { return live.address == address; });
}

void ParkedHost::wake() { stop_reading_.emit(asio::cancellation_type::all); }

void ParkedHost::watch() {
  keepalive_.expires_at(deadline_.next_check());
  keepalive_.async_wait([host = shared_from_this()](error_code ec) {
    if (ec || host->ended_) return;
    const auto now = ReceiveDeadline::Clock::now();
    if (host->deadline_.missed(now)) {
      host->missed_deadline_ = true;
      host->wake();
      return;
    }
    if (host->deadline_.ping_due(now)) host->send_control(0x9, kRelayPingPayload);
    host->watch();
  });
}

void ParkedHost::send_control(unsigned char opcode, std::string_view payload) {
  // Until the hand-over, a Pong still owed goes out after the frame being written.
  if (paired_ || write_failed_ || (ended_ && opcode != 0xA)) return;
  if (writing_) {
    // Only the latest Ping needs its Pong, and one Ping of the relay's own waits at most.
    if (opcode == 0xA) {
      pong_waiting_ = std::string(payload);
    } else {
      ping_waiting_ = true;
    }
    return;
  }
  // From the server, unmasked; a control frame's payload fits its first length byte.
  control_out_[0] = static_cast<unsigned char>(0x80 | opcode);
  control_out_[1] = static_cast<unsigned char>(payload.size());
  std::memcpy(control_out_.data() + 2, payload.data(), payload.size());
  writing_ = true;
  asio::async_write(stream_->next_layer(), asio::buffer(control_out_.data(), 2 + payload.size()),
                    [host = shared_from_this()](error_code ec, std::size_t) { host->control_written(ec); });
}

void ParkedHost::control_written(const error_code& ec) {
  writing_ = false;
  write_done_.cancel();
  if (ec) {
    // A frame cut short leaves the stream unusable.
    write_failed_ = true;
    wake();
    return;
  }
  if (auto pong = std::exchange(pong_waiting_, std::nullopt)) {
    send_control(0xA, *pong);
  } else if (std::exchange(ping_waiting_, false)) {
    send_control(0x9, kRelayPingPayload);
  }
}

asio::awaitable<void> ParkedHost::wait_for_viewer(std::shared_ptr<ParkedHost> host, std::uint64_t remote_id,
                                                  std::shared_ptr<RelayContext> relay) {
  auto& socket = host->stream_->next_layer();
  error_code ignored;
  socket.non_blocking(true, ignored);
  host->watch();
  FrameSkipper skipper;
  bool gone = false;
  const auto must_go = [&] { return host->ended_by_relay_ || host->missed_deadline_ || host->write_failed_; };
  while (!gone && !(host->viewer_ && skipper.at_message_boundary())) {
    // A wake while the task was not waiting (it let others go first) is not lost.
    if (must_go() || host->handover_expired_) {
      gone = true;
      break;
    }
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read,
                                           asio::bind_cancellation_slot(host->stop_reading_.slot(), as_result));
    if (must_go()) {
      gone = true;
      break;
    }
    // A viewer's arrival cancels the wait; its deadline does too, with the mark set.
    if (ec && !(ec == asio::error::operation_aborted && host->viewer_ && !host->handover_expired_)) {
      gone = true;
      break;
    }
    bool heard = false;
    const auto outcome = skipper.discard_available(socket, host->viewer_ != nullptr, heard);
    if (heard) host->deadline_.received();
    if (auto ping = skipper.take_ping()) host->send_control(0xA, *ping);
    switch (outcome) {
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
  host->keepalive_.cancel();
  // The WebSocket layer writes from here on: a Ping or Pong still being written
  // by hand, and a Pong still owed, finish first, within the hand-over's
  // deadline (which then cuts the write short).
  while (!gone && host->writing_) co_await host->write_done_.async_wait(as_result);
  gone = gone || host->write_failed_ || host->handover_expired_;
  host->handover_deadline_.cancel();
  const auto forget = [&] {
    if (auto map = relay->hosts->lock()) forget_locked(**map, remote_id, host.get());
    host->host_place_.reset();
  };
  if (gone) {
    forget();
    host->stream_->next_layer().close(ignored);
    // Taken out of the map just as the host went: the viewer learns it as before.
    if (host->viewer_) {
      relay->print_no_host(remote_id);
      co_await send_bare_close(*host->viewer_);
    }
    co_return;
  }

  socket.non_blocking(false, ignored);
  host->paired_ = true;
  // From here on everything the host sends reaches the viewer.
  relay->console->out(fmt::format("relay: pairing client with host {}", remote_id));
  co_await relay_session(*host->stream_, *host->viewer_,
                         {host->ping_interval_, host->receive_deadline_, host->deadline_.last_received()});
  // Everything either side held is given back now, whoever still holds this object.
  forget();
  host->stream_->next_layer().close(ignored);
  host->viewer_->next_layer().close(ignored);
  host->place_.reset();
  host->viewer_place_.reset();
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
      if (ec || host->paired_) return;
      host->handover_expired_ = true;
      if (!host->ended_) return host->wake();
      // The task waits for a hand-written frame the host does not take.
      error_code ignored;
      host->stream_->next_layer().cancel(ignored);
    });
    host->wake();
  });
}

void ParkedHost::end(std::shared_ptr<ParkedHost> host) {
  auto executor = host->stream_->get_executor();
  asio::post(executor, [host = std::move(host)] {
    host->ended_by_relay_ = true;
    error_code ignored;
    host->stream_->next_layer().close(ignored);
  });
}

}  // namespace harborvale::relay
