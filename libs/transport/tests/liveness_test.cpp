// A path to the relay that goes quiet (a NAT that forgot the flow, a proxy
// that stopped passing bytes) closes nothing, so the transport must notice it
// by itself: it pings, and fails the connection once nothing has arrived for
// its receive deadline. A relay that answers, or pings on its own, keeps it.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <future>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "connection_thread.hpp"
#include "harborvale/transport/websocket_transport.hpp"
#include "transport_harness.hpp"

namespace harborvale::transport {
namespace {

using namespace testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One WebSocket connection accepted on 127.0.0.1, with the opening request as
// it arrived; what the relay does afterwards is up to the test. A relay with
// a small receive buffer holds back little of what it has not read yet.
struct FakeRelay {
  explicit FakeRelay(const ConnectOptions& options, std::optional<int> receive_buffer = std::nullopt)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), ws(io) {
    // An accepted socket takes its buffer from the listening one.
    if (receive_buffer) acceptor.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    auto accepted = std::async(std::launch::async, [this] {
      acceptor.accept(ws.next_layer());
      beast::flat_buffer buffer;
      beast::http::read(ws.next_layer(), buffer, request);
      ws.accept(request);
    });
    const auto port = acceptor.local_endpoint().port();
    connected = transport.connect(fmt::format("ws://127.0.0.1:{}/v1/relay?role=host&remote_id=7", port), options);
    accepted.get();
  }

  tcp::socket& socket() { return ws.next_layer(); }

  asio::io_context io;
  tcp::acceptor acceptor;
  websocket::stream<tcp::socket> ws;
  websocket::request_type request;
  WebSocketTransport transport;
  std::expected<void, TransportError> connected;
};

// Events until the transport is no longer connected or `within` has passed.
std::vector<TransportEvent> events_until_end(WebSocketTransport& transport, std::chrono::milliseconds within) {
  std::vector<TransportEvent> events;
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline && std::holds_alternative<TransportStatus::Connected>(transport.status())) {
    auto event = transport.try_recv();
    if (!event) break;
    if (*event) {
      events.push_back(std::move(**event));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return events;
}

TEST(Liveness, ASilentRelayFailsTheConnectionAtTheReceiveDeadlineAndGotOnlyPings) {
  const ConnectOptions options{{{"Harborvale-Node-Secret", "not-in-the-url"}}, 200ms};
  const auto connecting_at = Clock::now();
  FakeRelay relay(options);
  ASSERT_TRUE(relay.connected.has_value()) << relay.connected.error().to_string();
  // The credential travels in the header; the URL goes as it was given.
  EXPECT_EQ(relay.request.target(), "/v1/relay?role=host&remote_id=7");
  EXPECT_EQ(relay.request["Harborvale-Node-Secret"], "not-in-the-url");

  // The relay reads what arrives and answers nothing, closing nothing.
  std::string received;
  std::jthread reader([&] {
    char chunk[256];
    boost::system::error_code ec;
    for (;;) {
      const auto n = relay.socket().read_some(asio::buffer(chunk), ec);
      if (ec) return;
      received.append(chunk, n);
    }
  });

  const auto events = events_until_end(relay.transport, 20s);
  const auto ended_after = Clock::now() - connecting_at;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), TransportEvent{TransportEvent::Error{"IO error: nothing received from the relay for 500 ms"}});
  EXPECT_EQ(relay.transport.try_recv().value(), std::nullopt);
  EXPECT_EQ(relay.transport.status(), TransportStatus::Closed{});
  EXPECT_GE(ended_after, relay_address::relay_receive_deadline(options.ping_interval));

  // The transport dropped its socket, so the reader ends; it had only been
  // sent Pings: masked, empty control frames of six bytes.
  reader.join();
  ASSERT_FALSE(received.empty());
  ASSERT_EQ(received.size() % 6, 0u) << received.size();
  for (std::size_t at = 0; at < received.size(); at += 6) {
    EXPECT_EQ(received.substr(at, 2), std::string("\x89\x80", 2)) << "at " << at;
  }
}

TEST(Liveness, ARelayThatAnswersOrPingsItselfKeepsTheConnectionForThreeDeadlines) {
  enum class Relay { AnswersPings, SendsItsOwnPings };
  for (const Relay kind : {Relay::AnswersPings, Relay::SendsItsOwnPings}) {
    SCOPED_TRACE(kind == Relay::AnswersPings ? "answers pings" : "sends its own pings");
    // Long enough that a loaded machine's late answer is not taken for a dead path.
    const ConnectOptions options{{}, 1000ms};
    FakeRelay relay(options);
    ASSERT_TRUE(relay.connected.has_value()) << relay.connected.error().to_string();

    std::atomic<int> pings = 0;
    std::atomic<bool> done = false;
    std::jthread peer([&] {
      if (kind == Relay::AnswersPings) {
        // Reading answers each Ping with a Pong, as the relay's layer does.
        relay.ws.control_callback([&](websocket::frame_type frame, beast::string_view) {
          if (frame == websocket::frame_type::ping) ++pings;
        });
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (!ec) relay.ws.read(buffer, ec);
      } else {
        // Never reads, so never answers; its own Pings are what arrives.
        while (!done) {
          boost::system::error_code ec;
          asio::write(relay.socket(), asio::buffer(std::string("\x89\x00", 2)), ec);
          if (ec) return;
          std::this_thread::sleep_for(300ms);
        }
      }
    });

    const auto three_deadlines = 3 * relay_address::relay_receive_deadline(options.ping_interval) + 200ms;
    const auto events = events_until_end(relay.transport, three_deadlines);
    EXPECT_EQ(relay.transport.status(), TransportStatus::Connected{});
    for (const auto& event : events) {
      EXPECT_EQ(event, TransportEvent{TransportEvent::Connected{}});
    }
    if (kind == Relay::AnswersPings) {
      EXPECT_GE(pings.load(), 3);
    }

    // The peer ends by itself: on the Close frame, or at its next turn.
    done = true;
    EXPECT_TRUE(relay.transport.disconnect().has_value());
  }
}

// A video frame of `size` bytes that do not compress: a picture on a busy screen.
protocol::ControlMessage large_frame(std::size_t size) {
  std::vector<std::uint8_t> jpeg(size);
  std::mt19937 bits(7);
  for (auto& byte : jpeg) byte = static_cast<std::uint8_t>(bits());
  return protocol::VideoFrameEnvelope{protocol::MessageId::unchecked("frame-1"), protocol::ProtocolKind::VideoFrame,
                                      protocol::VideoFrameMessage{1, 1366, 768, std::move(jpeg)}};
}

// A host on a slow uplink writes one frame for several deadlines while the
// relay pings it. Reading goes on during the write, so each Ping is answered
// within the deadline and neither side takes the other for silent. Before,
// the read stopped at the first Ping until the whole frame had left.
TEST(Liveness, ARelayThatPingsDuringALongSlowWriteIsAnsweredAndKeepsTheConnection) {
  const ConnectOptions options{{}, 600ms};
  const auto deadline = relay_address::relay_receive_deadline(options.ping_interval);
  FakeRelay relay(options, 8 * 1024);
  ASSERT_TRUE(relay.connected.has_value()) << relay.connected.error().to_string();

  // About four deadlines of writing at the relay's pace.
  constexpr std::size_t kBytesPerSecond = 96 * 1024;
  const auto message = large_frame(kBytesPerSecond * 6);
  const auto expected = encoded(message);

  std::optional<Clock::time_point> ping_sent_at;
  std::vector<Clock::duration> answers;
  relay.ws.control_callback([&](websocket::frame_type frame, beast::string_view) {
    if (frame == websocket::frame_type::pong && ping_sent_at) {
      answers.push_back(Clock::now() - *ping_sent_at);
      ping_sent_at.reset();
    }
  });
  ASSERT_TRUE(relay.transport.send(message).has_value());

  // The relay reads at its pace, a little at a time, pinging whenever its
  // last Ping has been answered.
  std::string received;
  const auto started = Clock::now();
  boost::system::error_code ec;
  while (received.size() < expected.size() && Clock::now() - started < 60s) {
    if (!ping_sent_at) {
      relay.ws.ping("relay", ec);
      ASSERT_FALSE(ec) << ec.message();
      ping_sent_at = Clock::now();
    }
    char chunk[2048];
    const auto n = relay.ws.read_some(asio::buffer(chunk), ec);
    ASSERT_FALSE(ec) << ec.message();
    received.append(chunk, n);
    std::this_thread::sleep_until(started + std::chrono::microseconds(received.size() * 1'000'000 / kBytesPerSecond));
    ASSERT_EQ(relay.transport.status(), TransportStatus::Connected{}) << "after " << received.size() << " bytes";
  }
  const auto took = Clock::now() - started;
  EXPECT_EQ(received, expected);
  EXPECT_GE(took, 3 * deadline);
  // Several Pings were answered while the frame was on its way, each in time.
  EXPECT_GE(answers.size(), 5u);
  for (const auto answer : answers) EXPECT_LT(answer, deadline);
  EXPECT_EQ(relay.transport.status(), TransportStatus::Connected{});
  for (const auto& event : events_until_end(relay.transport, 100ms)) {
    EXPECT_EQ(event, TransportEvent{TransportEvent::Connected{}});
  }
  EXPECT_TRUE(relay.transport.disconnect().has_value());
}

// A relay that still pings but reads nothing takes none of a frame's bytes
// beyond its small buffers: the write stops moving and the connection ends
// within two deadlines with its own reason.
TEST(Liveness, ARelayThatStopsReadingEndsTheConnectionWithinTwoDeadlines) {
  const ConnectOptions options{{}, 600ms};
  const auto deadline = relay_address::relay_receive_deadline(options.ping_interval);
  FakeRelay relay(options, 8 * 1024);
  ASSERT_TRUE(relay.connected.has_value()) << relay.connected.error().to_string();

  std::atomic<bool> done = false;
  std::jthread pinger([&] {
    // Its own Pings, written by hand: the relay never reads.
    while (!done) {
      boost::system::error_code ec;
      asio::write(relay.socket(), asio::buffer(std::string("\x89\x00", 2)), ec);
      if (ec) return;
      std::this_thread::sleep_for(200ms);
    }
  });

  const auto sent_at = Clock::now();
  ASSERT_TRUE(relay.transport.send(large_frame(2 * 1024 * 1024)).has_value());
  const auto events = events_until_end(relay.transport, 30s);
  const auto ended_after = Clock::now() - sent_at;
  done = true;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), TransportEvent{TransportEvent::Error{stuck_write_text(deadline)}});
  EXPECT_EQ(stuck_write_text(deadline), "IO error: nothing could be sent to the relay for 1500 ms");
  EXPECT_EQ(relay.transport.status(), TransportStatus::Closed{});
  EXPECT_GE(ended_after, deadline);
  EXPECT_LT(ended_after, 2 * deadline);
}

}  // namespace
}  // namespace harborvale::transport
