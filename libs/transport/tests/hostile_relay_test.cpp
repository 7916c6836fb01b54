// A relay that breaks the WebSocket protocol or floods the transport: the
// connection ends at once with its reason, and what waits for the owner stays
// bounded.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "event_queue.hpp"
#include "harborvale/transport/websocket_transport.hpp"
#include "transport_harness.hpp"

namespace harborvale::transport {
namespace {

using namespace testing;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

// The server side of one WebSocket connection whose later bytes the test
// writes by hand, frame headers included.
struct RawRelay {
  RawRelay() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), ws(io) {
    auto accepted = std::async(std::launch::async, [this] {
      acceptor.accept(ws.next_layer());
      ws.accept();
    });
    connected = transport.connect("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/relay");
    accepted.get();
  }

  void write_raw(const std::string& bytes) { asio::write(ws.next_layer(), asio::buffer(bytes)); }

  asio::io_context io;
  tcp::acceptor acceptor;
  websocket::stream<tcp::socket> ws;
  WebSocketTransport transport;
  std::expected<void, TransportError> connected;
};

// Takes events until the transport reports its end; the error text seen last.
std::optional<std::string> end_reason(WebSocketTransport& transport, std::chrono::milliseconds within) {
  std::optional<std::string> reason;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = transport.try_recv();
    if (!event) return event.error().to_string();
    if (*event) {
      if (auto* error = std::get_if<TransportEvent::Error>(&**event)) reason = error->text;
      continue;
    }
    if (!std::holds_alternative<TransportStatus::Connected>(transport.status())) return reason;
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

TEST(HostileRelay, ProtocolErrorsEndTheConnectionAtOnceWithTheirReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"ping of 128 bytes", std::string("\x89\x7e\x00\x80", 4) + std::string(128, 'p')},
      {"text that is not UTF-8", std::string("\x81\x02\xc3\x28", 4)},
      {"reserved opcode", std::string("\x83\x00", 2)},
      {"masked frame from the server", std::string("\x82\x81\x01\x02\x03\x04\x05", 7)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    RawRelay relay;
    ASSERT_TRUE(relay.connected.has_value()) << relay.connected.error().to_string();
    relay.write_raw(bytes);
    // The relay stays silent afterwards and never closes its side.
    const auto started = std::chrono::steady_clock::now();
    const auto reason = end_reason(relay.transport, 10s);
    ASSERT_TRUE(reason.has_value()) << "still connected";
    EXPECT_TRUE(reason->starts_with("WebSocket protocol error: ")) << *reason;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

TEST(HostileRelay, AFloodNobodyReadsEndsTheConnectionWithTheQueueLimit) {
  RawRelay relay;
  ASSERT_TRUE(relay.connected.has_value()) << relay.connected.error().to_string();
  relay.ws.binary(true);
  const std::string small = encoded(input_request(1));
  boost::system::error_code ec;
  for (std::size_t i = 0; i < 4 * kMaxWaitingEvents && !ec; ++i) relay.ws.write(asio::buffer(small), ec);

  // Nobody reads until the transport has ended the connection (its side
  // closes): a reader taking events meanwhile would make room for more.
  boost::beast::flat_buffer ignored;
  while (!ec) relay.ws.read(ignored, ec);

  // Only what fits waited; then the connection ended with the limit's text.
  std::size_t messages = 0;
  std::optional<std::string> last_error;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = relay.transport.try_recv().value();
    if (!event) {
      if (!std::holds_alternative<TransportStatus::Connected>(relay.transport.status())) break;
      std::this_thread::sleep_for(2ms);
      continue;
    }
    if (std::holds_alternative<TransportEvent::Message>(*event)) ++messages;
    if (auto* error = std::get_if<TransportEvent::Error>(&*event)) last_error = error->text;
  }
  EXPECT_EQ(relay.transport.status(), TransportStatus::Closed{});
  EXPECT_EQ(last_error, "inbound queue full: more than 256 messages or 32 MiB waiting to be read");
  EXPECT_LE(messages, kMaxWaitingEvents);
}

TEST(EventQueue, OneFrameWaitsAndOtherEventsCountAgainstTheLimits) {
  auto [sender, receiver] = make_event_queue();
  using Put = EventSender::Put;
  EXPECT_EQ(sender.put(TransportEvent::Message{video_frame(1)}), Put::Queued);
  EXPECT_EQ(sender.put(TransportEvent::Connected{}), Put::Queued);
  EXPECT_EQ(sender.put(TransportEvent::Message{video_frame(2)}, 1 << 30), Put::Queued);
  // The newer frame replaced the older one and took its turn after the event.
  EXPECT_EQ(receiver.try_recv().value(), TransportEvent{TransportEvent::Connected{}});
  EXPECT_EQ(receiver.try_recv().value(), TransportEvent{TransportEvent::Message{video_frame(2)}});
  EXPECT_EQ(receiver.try_recv().error(), base::RecvError::Empty);
  // A frame numbered below the waiting one is the older picture.
  EXPECT_EQ(sender.put(TransportEvent::Message{video_frame(5)}), Put::Queued);
  EXPECT_EQ(sender.put(TransportEvent::Message{video_frame(4)}), Put::Queued);
  EXPECT_EQ(receiver.try_recv().value(), TransportEvent{TransportEvent::Message{video_frame(5)}});

  for (std::size_t i = 0; i < kMaxWaitingEvents; ++i) ASSERT_EQ(sender.put(TransportEvent::Error{"x"}), Put::Queued);
  EXPECT_EQ(sender.put(TransportEvent::Error{"one more"}), Put::Full);
  EXPECT_EQ(sender.put(TransportEvent::Message{video_frame(3)}), Put::Queued);
  ASSERT_TRUE(receiver.try_recv().has_value());
  EXPECT_EQ(sender.put(TransportEvent::Message{input_request(1)}, kMaxWaitingBytes + 1), Put::Full);
  EXPECT_EQ(sender.put(TransportEvent::Message{input_request(1)}, 1), Put::Queued);

  sender.put_last(TransportEvent::Disconnected{});
  EXPECT_EQ(receiver.try_recv().value(), TransportEvent{TransportEvent::Disconnected{}});
  EXPECT_EQ(receiver.try_recv().error(), base::RecvError::Empty);
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.try_recv().error(), base::RecvError::Disconnected);
}

TEST(EventQueue, TakingEventsFreesTheirPlace) {
  auto [sender, receiver] = make_event_queue();
  for (std::size_t i = 0; i < 3 * kMaxWaitingEvents; ++i) {
    ASSERT_EQ(sender.put(TransportEvent::Message{input_request(1)}, kMaxWaitingBytes / 4), EventSender::Put::Queued);
    ASSERT_TRUE(receiver.try_recv().has_value());
  }
  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.put(TransportEvent::Connected{}), EventSender::Put::ReceiverGone);
}

}  // namespace
}  // namespace harborvale::transport
