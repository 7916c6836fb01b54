/*
 * Tests WebSocketTransport end to end: refused and failing connects with their exact error texts,
 * message exchange through a real relay, and direct connections to a Peer the test controls. The
 * direct tests check how inbound frames become events and how outbound video frames share one slot
 * while other messages queue. They also check how disconnect, a peer's close, a read failure and
 * dropping the handle each end the connection. One test runs run_transport_thread by hand, with
 * its channels and slot filled beforehand, to pin down the order of writes within a tick.
 */
#include "harborvale/transport/websocket_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "connection_thread.hpp"
#include "harborvale/relay/testing/relay_harness.hpp"
#include "transport_harness.hpp"

namespace harborvale::transport {
namespace {

using namespace testing;
using relay::testing::Peer;
using relay::testing::RelayUnderTest;
namespace asio = boost::asio;
using asio::ip::tcp;

// The URL of a target the relay harness made (path, query and credential).
std::string relay_url(std::uint16_t port, const std::string& target) {
  // The target is appended as it is, so it has to begin with the slash of its path.
  return "ws://127.0.0.1:" + std::to_string(port) + target;
}

// A listener on 127.0.0.1 that the test drives by hand.
struct Listener {
  // Port 0 lets the system pick a free port, read back through port(). The acceptor listens, but
  // no accept happens until a test calls one, so a client's connect completes at the TCP level and
  // gets no handshake answer.
  Listener() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }

  asio::io_context io;
  tcp::acceptor acceptor;
};

// A transport connected straight to a WebSocket server that the test holds.
struct DirectConnection {
  DirectConnection() {
    // connect blocks until the server side answers, so the Peer is built from the acceptor on
    // another thread; get() waits for it and rethrows anything it threw.
    auto accepted = std::async(std::launch::async, [this] { return std::make_unique<Peer>(listener.acceptor); });
    connected = transport.connect(listener.url());
    server = accepted.get();
  }

  Listener listener;
  WebSocketTransport transport;
  std::expected<void, TransportError> connected;
  std::unique_ptr<Peer> server;
};

TEST(WebSocketTransport, BlankUrlIsRefusedWithoutTouchingTheStatus) {
  for (const char* url : {"", "   ", "\t\n\u3000"}) {
    WebSocketTransport transport;
    const auto result = transport.connect(url);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TransportError::invalid_payload("url cannot be empty"));
    EXPECT_EQ(result.error().to_string(), "invalid payload: url cannot be empty");
    // The refusal comes before any state change, so the status stays Disconnected instead of
    // Failed.
    EXPECT_EQ(transport.status(), TransportStatus::Disconnected{});
  }
}

TEST(WebSocketTransport, NewHandleIsNotConnectedAndDisconnectCloses) {
  WebSocketTransport transport;
  const auto sent = transport.send(input_request(1));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().to_string(), "not connected");
  EXPECT_FALSE(transport.send(video_frame(1)).has_value());
  // A handle that never connected reports no events: try_recv succeeds with nothing instead of
  // returning an error.
  EXPECT_EQ(transport.try_recv().value(), std::nullopt);
  EXPECT_TRUE(transport.disconnect().has_value());
  // disconnect on a handle that never connected still succeeds and moves it to Closed.
  EXPECT_EQ(transport.status(), TransportStatus::Closed{});
}

TEST(WebSocketTransport, FailedConnectReportsTheLayerText) {
  // Bound but not listening: the port refuses connections and no other test can take it.
  asio::io_context io;
  tcp::socket refusing(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto closed_port = refusing.local_endpoint().port();

  Listener http;
  // Answers the one upgrade request with a 404, so the handshake fails at the HTTP layer; run_for
  // ends the thread after ten seconds if no client comes.
  std::jthread not_found([&] {
    tcp::socket socket(http.io);
    http.acceptor.async_accept(socket, [&](boost::system::error_code ec) {
      if (ec) return;
      std::string request;
      asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
      if (!ec) asio::write(socket, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")), ec);
    });
    http.io.run_for(10s);
  });

  struct Case {
    std::string url;
    std::string text;  // a prefix when it ends in ": "
  };
  // The first two cases fail on the URL text alone: an unsupported scheme gives a URL error, and a
  // leading space gives an HTTP format error, the two error texts that parse_websocket_url
  // declares.
  const Case cases[] = {
      {"http://127.0.0.1:7879/v1/relay", "URL error: URL scheme not supported"},
      {" ws://127.0.0.1:7879/v1/relay", "HTTP format error: invalid uri character"},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/", "IO error: Connection refused"},
      // An empty label fails inside the resolver, without asking any name server.
      {"ws://no..such.invalid/v1/relay", "IO error: could not resolve to any address"},
      {http.url(), "HTTP error: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    WebSocketTransport transport;
    const auto result = transport.connect(c.url);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), TransportError::Kind::ConnectionFailed);
    const auto& text = result.error().detail();
    // No current case ends in ": ", so every text here is compared exactly.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(result.error().to_string(), "connection failed: " + text);
    // Each connect failure also goes into the status, with the same detail text as the returned
    // error.
    EXPECT_EQ(transport.status(), TransportStatus::Failed{text});
  }
}

TEST(WebSocketTransport, ConnectGivesUpAfterTenSecondsWithoutHandshake) {
  Listener silent;  // accepts at the TCP level and never answers
  WebSocketTransport transport;
  const auto started = std::chrono::steady_clock::now();
  const auto result = transport.connect(silent.url());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  // The timeout error carries no detail, while the status keeps its own text, "connect timed out".
  EXPECT_EQ(result.error(), TransportError::timeout());
  EXPECT_EQ(result.error().to_string(), "timeout");
  EXPECT_EQ(transport.status(), TransportStatus::Failed{"connect timed out"});
  // Only a lower bound is checked, 9 s against the ten-second limit, leaving slack for clock
  // granularity.
  EXPECT_GE(waited, 9s);
}

TEST(WebSocketTransport, HostAndViewerExchangeMessagesThroughTheRelay) {
  RelayUnderTest relay;
  WebSocketTransport host;
  ASSERT_TRUE(host.connect(relay_url(relay.port(), relay.host_target(42))).has_value());
  EXPECT_EQ(host.status(), TransportStatus::Connected{});
  EXPECT_EQ(next_event(host), TransportEvent{TransportEvent::Connected{}});
  // Waiting for the relay's log line makes sure the host is registered before the viewer connects;
  // a viewer whose host is absent is refused with 404, as the next test shows.
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 42 waiting for a peer"));

  WebSocketTransport viewer;
  ASSERT_TRUE(viewer.connect(relay_url(relay.port(), relay.client_target(42))).has_value());
  EXPECT_EQ(next_event(viewer), TransportEvent{TransportEvent::Connected{}});

  // A second connect on a connected handle fails without disturbing the live connection or its
  // status.
  const auto again = viewer.connect(relay_url(relay.port(), relay.client_target(42)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "connection failed: already connected");
  EXPECT_EQ(viewer.status(), TransportStatus::Connected{});

  ASSERT_TRUE(viewer.send(input_request(100)).has_value());
  EXPECT_EQ(next_event(host), TransportEvent{TransportEvent::Message{input_request(100)}});
  ASSERT_TRUE(host.send(video_frame(7)).has_value());
  EXPECT_EQ(next_event(viewer), TransportEvent{TransportEvent::Message{video_frame(7)}});
}

TEST(WebSocketTransport, ViewerWithoutHostFailsToConnect) {
  RelayUnderTest relay;
  WebSocketTransport viewer;
  // The relay answers 404 before the upgrade.
  const auto connected = viewer.connect(relay_url(relay.port(), relay.client_target(404)));
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().to_string(), "connection failed: HTTP error: 404 Not Found");
  const auto sent = viewer.send(input_request(1));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().to_string(), "not connected");
}

TEST(WebSocketTransport, OnlyBinaryMessagesMakeEventsAndBadBytesKeepTheConnection) {
  DirectConnection c;
  ASSERT_TRUE(c.connected.has_value()) << c.connected.error().to_string();
  EXPECT_EQ(next_event(c.transport), TransportEvent{TransportEvent::Connected{}});

  ASSERT_FALSE(c.server->send_text("not for the transport"));
  ASSERT_FALSE(c.server->ping("ping"));
  // Three bytes that do not decode. The text frame and the ping make no events, so this one's
  // decode error is the first event, and the valid message after it still arrives.
  ASSERT_FALSE(c.server->send_binary(std::string("\x02\x00\x00", 3)));
  ASSERT_FALSE(c.server->send_binary(encoded(input_request(3))));

  const auto error = next_event(c.transport);
  ASSERT_TRUE(error && std::holds_alternative<TransportEvent::Error>(*error));
  EXPECT_EQ(std::get<TransportEvent::Error>(*error).text, "invalid frame: io error: unexpected end of file");
  EXPECT_EQ(next_event(c.transport), TransportEvent{TransportEvent::Message{input_request(3)}});
  EXPECT_EQ(c.transport.status(), TransportStatus::Connected{});
}

TEST(WebSocketTransport, FramesSentWithinOneTickWriteOnlyTheNewest) {
  DirectConnection c;
  ASSERT_TRUE(c.connected.has_value()) << c.connected.error().to_string();
  // A frame larger than the socket buffers holds the connection thread inside
  // one tick for as long as the server does not read.
  auto big = video_frame(0);
  std::get<protocol::VideoFrameEnvelope>(big).payload.jpeg.assign(32 * 1024 * 1024, 0x5a);
  ASSERT_TRUE(c.transport.send(big).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Bytes waiting at the server show that the big write has begun, so the sends below land while
  // that tick is stuck on it.
  while (c.server->bytes_waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(c.server->bytes_waiting(), 0u);

  // Frame 2 replaces frame 1 in the single video slot, while the input request joins the command
  // queue.
  ASSERT_TRUE(c.transport.send(video_frame(1)).has_value());
  ASSERT_TRUE(c.transport.send(video_frame(2)).has_value());
  ASSERT_TRUE(c.transport.send(input_request(1)).has_value());

  // The stalled tick goes on with the queue; the next tick takes the slot.
  const protocol::ControlMessage expected[] = {big, input_request(1), video_frame(2)};
  for (const auto& message : expected) {
    auto got = c.server->read();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->text);
    EXPECT_TRUE(decoded(got->data) == message);
  }
  // disconnect runs on its own thread so that the server can keep reading while it finishes.
  std::jthread disconnecting([&] { EXPECT_TRUE(c.transport.disconnect().has_value()); });
  const auto after = c.server->read();
  // The read ends with an error at the Close frame, which shows that frame 1 never followed frame
  // 2.
  ASSERT_FALSE(after.has_value()) << "frame 1 was written";
  EXPECT_TRUE(c.server->received_close());
}

TEST(ConnectionThread, EachTickWritesTheFrameBeforeQueuedMessages) {
  Listener listener;
  auto [result_tx, result_rx] = base::make_channel<ConnectResult>();
  auto [command_tx, command_rx] = base::make_channel<OutboundCommand>();
  auto [event_tx, event_rx] = make_event_queue();
  // The slot is shared with the thread. Filling it and the command channel before the thread
  // starts puts one frame and two requests into its first tick.
  auto slot = std::make_shared<VideoFrameSlot::element_type>();
  ASSERT_TRUE(command_tx.send(OutboundCommand::Send{input_request(1)}));
  ASSERT_TRUE(command_tx.send(OutboundCommand::Send{input_request(2)}));
  **slot->lock() = video_frame(5);

  // run_transport_thread is called directly with the channel ends, bypassing WebSocketTransport's
  // handle.
  std::jthread thread(run_transport_thread, listener.url(), ConnectOptions{}, std::move(result_tx), std::move(command_rx),
                      std::move(event_tx), slot);
  Peer server(listener.acceptor);
  ASSERT_TRUE(result_rx.recv_for(5s).value().has_value());
  // The frame comes first and the requests follow in send order, even though the requests were
  // queued before the frame was set.
  for (const auto& message : {video_frame(5), input_request(1), input_request(2)}) {
    auto got = server.read();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(decoded(got->data) == message);
  }
  ASSERT_TRUE(command_tx.send(OutboundCommand::Close{}));
  EXPECT_FALSE(server.read().has_value());
  EXPECT_TRUE(server.received_close());
  thread.join();
  // Connected is still waiting in the event queue, because nothing read it while the thread ran.
  EXPECT_EQ(event_rx.try_recv().value(), TransportEvent{TransportEvent::Connected{}});
}

TEST(WebSocketTransport, PeerCloseDeliversQueuedMessagesThenDisconnected) {
  DirectConnection c;
  ASSERT_TRUE(c.connected.has_value()) << c.connected.error().to_string();
  // All three go out before the transport reads anything, so they reach it in order: two messages,
  // then the Close.
  ASSERT_FALSE(c.server->send_binary(encoded(input_request(1))));
  ASSERT_FALSE(c.server->send_binary(encoded(input_request(2))));
  ASSERT_FALSE(c.server->close());

  EXPECT_EQ(next_event(c.transport), TransportEvent{TransportEvent::Connected{}});
  EXPECT_EQ(next_event(c.transport), TransportEvent{TransportEvent::Message{input_request(1)}});
  EXPECT_EQ(next_event(c.transport), TransportEvent{TransportEvent::Message{input_request(2)}});
  // The status stays Connected while the Disconnected event waits, and changes only once the owner
  // takes that event.
  EXPECT_EQ(c.transport.status(), TransportStatus::Connected{});
  EXPECT_EQ(next_event(c.transport), TransportEvent{TransportEvent::Disconnected{}});
  EXPECT_EQ(c.transport.status(), TransportStatus::Closed{});
  EXPECT_EQ(c.transport.try_recv().value(), std::nullopt);
}

TEST(WebSocketTransport, ReadFailureIsAnErrorThenTheStatusCloses) {
  DirectConnection c;
  ASSERT_TRUE(c.connected.has_value()) << c.connected.error().to_string();
  EXPECT_EQ(next_event(c.transport), TransportEvent{TransportEvent::Connected{}});
  c.server.reset();  // the TCP connection drops without a Close frame

  const auto error = next_event(c.transport);
  ASSERT_TRUE(error && std::holds_alternative<TransportEvent::Error>(*error));
  EXPECT_FALSE(std::get<TransportEvent::Error>(*error).text.empty());
  // The Error event on its own leaves the status unchanged.
  EXPECT_EQ(c.transport.status(), TransportStatus::Connected{});

  // Once the connection thread has ended, other messages fail while a video
  // frame is still accepted until the owner notices.
  std::expected<void, TransportError> sent;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Sends succeed until the ending thread closes the command channel; the loop waits for that, for
  // at most 5 s.
  while ((sent = c.transport.send(input_request(1))) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().to_string(), "send failed: sending on a closed channel");
  // A video frame goes into the shared slot rather than the channel, so it is accepted even though
  // nothing will write it.
  EXPECT_TRUE(c.transport.send(video_frame(1)).has_value());

  // With the thread gone and its last event taken, the queue is empty and the status reads Closed.
  EXPECT_EQ(c.transport.try_recv().value(), std::nullopt);
  EXPECT_EQ(c.transport.status(), TransportStatus::Closed{});
}

TEST(WebSocketTransport, DisconnectWritesQueuedMessagesThenCloseFrame) {
  DirectConnection c;
  ASSERT_TRUE(c.connected.has_value()) << c.connected.error().to_string();
  ASSERT_TRUE(c.transport.send(input_request(9)).has_value());
  // The copy shares the connection with c.transport, so its disconnect also leaves the original
  // Closed.
  auto copy = c.transport;
  std::jthread disconnecting([&] { EXPECT_TRUE(copy.disconnect().has_value()); });

  auto got = c.server->read();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(decoded(got->data), input_request(9));
  got = c.server->read();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(c.server->received_close());
  // close_code::none means that the Close frame carried no status code.
  EXPECT_EQ(c.server->reason().code, boost::beast::websocket::close_code::none);
  disconnecting.join();
  EXPECT_EQ(c.transport.status(), TransportStatus::Closed{});
}

TEST(WebSocketTransport, ReleasingTheHandleDropsTheConnectionWithoutCloseFrame) {
  DirectConnection c;
  ASSERT_TRUE(c.connected.has_value()) << c.connected.error().to_string();
  // Assigning a fresh handle releases the only handle that held the connection.
  c.transport = WebSocketTransport();

  const auto got = c.server->read();
  ASSERT_FALSE(got.has_value());
  // The read fails by a drop rather than a timeout, so the socket was closed at once, and no Close
  // frame preceded it.
  EXPECT_NE(got.error(), boost::asio::error::timed_out);
  EXPECT_FALSE(c.server->received_close());
}

}  // namespace
}  // namespace harborvale::transport
