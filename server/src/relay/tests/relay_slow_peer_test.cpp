// Slow and stuck peers of a paired session, and what the relay leaves waiting
// in its sockets. The relay runs in this process, so a test finds the relay's
// end of its own connections and asks the kernel about it.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "harborvale/relay/testing/relay_harness.hpp"
#include "harborvale/test_support/files.hpp"
#include "relay_pump.hpp"

namespace harborvale::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace testing;
using test_support::poll_until;

constexpr auto kInterval = 1000ms;
constexpr auto kDeadline = std::chrono::milliseconds(relay_address::relay_receive_deadline(kInterval));
// Far more than a deadline, for waits that must end under a loaded machine.
constexpr auto kGenerous = 30s;

RelayLimits short_deadlines() {
  RelayLimits limits;
  limits.ping_interval = kInterval;
  limits.receive_deadline = kDeadline;
  return limits;
}

std::string ticket_header(RelayUnderTest& relay, std::uint64_t id) {
  return "Harborvale-Ticket: " + relay.ticket(id) + "\r\n";
}
std::string viewer_target(std::uint64_t id) { return fmt::format("/v1/relay?role=client&remote_id={}", id); }

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

tcp::endpoint endpoint_of(const sockaddr_storage& address, socklen_t size) {
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &address, size);
  endpoint.resize(size);
  return endpoint;
}

// The relay's end of the connection `ours` has to it, or -1.
int relay_end_of(const tcp::socket& ours) {
  const auto local = ours.local_endpoint();
  const auto remote = ours.remote_endpoint();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int descriptor = std::stoi(entry.path().filename().string());
    sockaddr_storage name{};
    sockaddr_storage peer{};
    socklen_t name_size = sizeof name;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&name), &name_size) != 0 ||
        ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || name.ss_family != AF_INET) {
      continue;
    }
    if (endpoint_of(name, name_size) == remote && endpoint_of(peer, peer_size) == local) return descriptor;
  }
  return -1;
}

// Bytes written to `descriptor` and not sent yet; bytes received and not read.
int unsent(int descriptor) {
  int bytes = -1;
  ::ioctl(descriptor, SIOCOUTQNSD, &bytes);
  return bytes;
}
int unread(int descriptor) {
  int bytes = -1;
  ::ioctl(descriptor, SIOCINQ, &bytes);
  return bytes;
}
int socket_option(int descriptor, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  ::getsockopt(descriptor, level, name, &value, &size);
  return value;
}

// A host that sends binary messages of `message_bytes` for as long as the
// relay takes them, and reads all the while, so that its WebSocket layer
// answers the relay's Pings, as a live host's transport does.
class StreamingHost {
 public:
  StreamingHost(std::uint16_t port, const std::string& target, const char* source, std::size_t message_bytes,
                int send_buffer = 0)
      : ws_(io_), message_(message_bytes, 'h') {
    connect_from(ws_.next_layer(), port, source);
    ws_.handshake("127.0.0.1", target);
    if (send_buffer > 0) ws_.next_layer().set_option(asio::socket_base::send_buffer_size(send_buffer));
    ws_.binary(true);
    write_next();
    read_next();
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~StreamingHost() {
    io_.stop();
    thread_ = {};
  }

  tcp::socket& socket() { return ws_.next_layer(); }
  // The relay ended its connection, with a Close frame or without.
  bool ended() const { return ended_; }

 private:
  void write_next() {
    ws_.async_write(asio::buffer(message_), [this](boost::system::error_code ec, std::size_t) {
      if (!ec) write_next();
    });
  }
  void read_next() {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      buffer_.clear();
      if (ec) {
        ended_ = true;
        return;
      }
      read_next();
    });
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  const std::string message_;
  beast::flat_buffer buffer_;
  std::atomic<bool> ended_ = false;
  std::jthread thread_;
};

TEST(RelaySlowPeers, AViewerThatPingsButNeverReadsIsEndedAndItsHostParksAgainEachTime) {
  RelayLimits limits = short_deadlines();
  limits.max_host_connections_per_address = 2;
  RelayUnderTest relay(limits);
  const std::size_t descriptors_before = open_descriptors();
  // More rounds than the hosts' address has places: each host's place is
  // given back when its session ends.
  for (std::uint64_t round = 1; round <= limits.max_host_connections_per_address + 2; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t id = 600 + round;
    auto host = std::make_unique<StreamingHost>(relay.port(), relay.host_target(id), "127.0.0.2", 256 * 1024);
    ASSERT_TRUE(relay.log().wait_for(fmt::format("out: relay: host {} waiting for a peer", id)));
    RawWebSocket viewer(relay.port(), viewer_target(id), ticket_header(relay, id));
    ASSERT_TRUE(relay.log().wait_for(fmt::format("out: relay: pairing client with host {}", id)));
    const auto paired = std::chrono::steady_clock::now();
    {
      std::jthread pinging([&viewer](std::stop_token stop) {
        try {
          while (!stop.stop_requested()) {
            viewer.send_frame(0x9, "still here");
            std::this_thread::sleep_for(200ms);
          }
        } catch (const boost::system::system_error&) {
          // the relay has let it go
        }
      });
      ASSERT_TRUE(relay.log().wait_for("out: relay: session ended", round, kGenerous));
    }
    std::cout << "session with a viewer that reads nothing ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - paired)
              << " (deadline " << kDeadline << ")\n";
    EXPECT_TRUE(poll_until([&] { return host->ended(); }, kGenerous));
    EXPECT_TRUE(viewer.closed_within(kGenerous));
  }
  EXPECT_TRUE(poll_until([&] { return open_descriptors() <= descriptors_before; }, kGenerous))
      << open_descriptors() << " descriptors open, " << descriptors_before << " before";
}

// A viewer on a slow path: small segments and a small window, read at about
// 20 KB/s, answering the relay's Pings as it reads.
class SlowViewer {
 public:
  SlowViewer(std::uint16_t port, const std::string& target) : ws_(io_) {
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    const int segment = 1400;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1", target);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping && payload == kRelayPingPayload) ++relay_pings;
    });
  }

  // The relay's Pings read so far.
  std::size_t relay_pings = 0;

  // Reads 2 KiB every 100 ms for `duration`; the bytes read, or the error
  // that ended the connection. `most_unsent` gets the most bytes seen waiting
  // unsent in the relay's end meanwhile.
  std::expected<std::size_t, boost::system::error_code> read_slowly_for(std::chrono::milliseconds duration,
                                                                       int& most_unsent) {
    const int relay_end = relay_end_of(ws_.next_layer());
    std::array<char, 2048> chunk;
    std::size_t read = 0;
    for (const auto until = std::chrono::steady_clock::now() + duration; std::chrono::steady_clock::now() < until;) {
      boost::system::error_code ec;
      read += ws_.read_some(asio::buffer(chunk), ec);
      if (ec) return std::unexpected(ec);
      most_unsent = std::max(most_unsent, unsent(relay_end));
      std::this_thread::sleep_for(100ms);
    }
    return read;
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

TEST(RelaySlowPeers, ASlowViewerAndItsHostKeepTheirSessionWhileTheyAnswer) {
  RelayUnderTest relay(short_deadlines());
  StreamingHost host(relay.port(), relay.host_target(611), "127.0.0.1", 256 * 1024);
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 611 waiting for a peer"));
  SlowViewer viewer(relay.port(), relay.client_target(611));
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 611"));
  // The relay holds back reading the host for longer than a deadline while a
  // piece crawls to the viewer; neither side is silent meanwhile.
  int most_unsent = 0;
  const auto read = viewer.read_slowly_for(4 * kDeadline, most_unsent);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_GT(*read, 64u * 1024);
  std::cout << "at most " << most_unsent << " B waited unsent in the relay's socket towards the slow viewer; "
            << viewer.relay_pings << " of the relay's Pings arrived\n";
  EXPECT_LE(most_unsent, kRelayUnsentBytes + 64 * 1024);
  // The relay's Pings are not stuck behind old frames: they arrive within seconds.
  EXPECT_GE(viewer.relay_pings, 2u);
  EXPECT_FALSE(host.ended());
  EXPECT_EQ(relay.log().count("out: relay: session ended"), 0u);
}

TEST(RelaySlowPeers, WhatWaitsInTheRelaysSocketsStaysWithinItsBounds) {
  // Deadlines far beyond the test: the viewer reads nothing.
  RelayUnderTest relay;
  StreamingHost host(relay.port(), relay.host_target(612), "127.0.0.1", 256 * 1024, 2 << 20);
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 612 waiting for a peer"));
  RawWebSocket viewer(relay.port(), viewer_target(612), ticket_header(relay, 612));
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 612"));
  // Once the host's own socket backs up, the relay has taken all it will take.
  const int host_socket = host.socket().native_handle();
  ASSERT_TRUE(poll_until([&] { return unsent(host_socket) >= 512 * 1024; }, kGenerous)) << unsent(host_socket);
  const int towards_viewer = relay_end_of(viewer.socket());
  const int from_host = relay_end_of(host.socket());
  ASSERT_GE(towards_viewer, 0);
  ASSERT_GE(from_host, 0);
  std::cout << "waiting in the relay's sockets: " << unsent(towards_viewer) << " B unsent towards the viewer, "
            << unread(from_host) << " B unread from the host\n";
  EXPECT_EQ(socket_option(towards_viewer, IPPROTO_TCP, TCP_NOTSENT_LOWAT), kRelayUnsentBytes);
  // The relay writes a frame only once the socket has room under the mark (a
  // write taken at once could grow the unsent segment to 64 KiB on loopback);
  // the kernel doubles a receive buffer's size for its own bookkeeping.
  EXPECT_LE(unsent(towards_viewer), kRelayUnsentBytes + static_cast<int>(kRelayFrameBytes));
  EXPECT_LE(socket_option(from_host, SOL_SOCKET, SO_RCVBUF), 2 * kRelayReceiveBufferBytes);
  EXPECT_LE(unread(from_host), 2 * kRelayReceiveBufferBytes);
}

TEST(RelaySlowPeers, TheHandOverLetsAPongBeingWrittenFinishBeforeTheSessionStarts) {
  RelayUnderTest relay;
  RawWebSocket host(relay.port(), relay.host_target(613));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 613 waiting for a peer"));
  // The host reads nothing, and its small window soon holds the relay's Pongs
  // back: many more Pings than the path holds Pongs for, the last one marked.
  host.socket().set_option(asio::socket_base::receive_buffer_size(4096));
  const std::string payload(120, 'p');
  constexpr int kPings = 50000;
  for (int i = 0; i < kPings; ++i) host.send_frame(0x9, fmt::format("{:05}", i) + payload);
  host.send_frame(0x9, "last");
  const int relay_end = relay_end_of(host.socket());
  ASSERT_GE(relay_end, 0);
  ASSERT_TRUE(poll_until([&] { return unread(relay_end) == 0 && unsent(host.socket().native_handle()) == 0; },
                         kGenerous));
  ASSERT_GT(unsent(relay_end), 0) << "the relay's writes to the host are not held back";

  Peer viewer(relay.port(), relay.client_target(613));
  // The WebSocket layer cannot start writing to the host while a frame of
  // the relay's own is still on its way.
  EXPECT_FALSE(relay.log().wait_for("out: relay: pairing client with host 613", 1, 1s));
  bool last_answered = false;
  int previous = -1;
  while (!last_answered) {
    auto frame = host.read_frame(kGenerous);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    if (frame->opcode == 0x9 && frame->payload == kRelayPingPayload) continue;
    ASSERT_EQ(frame->opcode, 0xAu);
    last_answered = frame->payload == "last";
    if (last_answered) break;
    // Whole Pongs, in order, whichever of the Pings were answered.
    ASSERT_EQ(frame->payload.size(), 5 + payload.size());
    const int number = std::stoi(frame->payload.substr(0, 5));
    EXPECT_GT(number, previous);
    previous = number;
  }
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 613"));
  EXPECT_EQ(relay.log().count("err: relay: no host waiting for remote_id 613"), 0u);
  ASSERT_FALSE(viewer.send_binary("after the hand-over"));
  auto frame = host.read_frame(kGenerous);
  while (frame && frame->opcode == 0x9 && frame->payload == kRelayPingPayload) frame = host.read_frame(kGenerous);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  EXPECT_EQ(frame->opcode, 0x2u);
  EXPECT_EQ(frame->payload, "after the hand-over");
}

}  // namespace
}  // namespace harborvale::relay
