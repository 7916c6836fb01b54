// A viewer session against a fake relay on 127.0.0.1 that plays a hostile
// host, with the session polled and fed input as the window does every 30 ms.
// What the host sends may end the session, never grow the viewer unbounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "harborvale/protocol/wire.hpp"
#include "harborvale/test_support/child_process.hpp"
#include "harborvale/viewer/input_mapping.hpp"
#include "harborvale/viewer/remote_session.hpp"
#include "test_pictures.hpp"

namespace harborvale::viewer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

std::size_t resident_bytes() { return test_support::resident_bytes(::getpid()); }

// Growth this test allows while the host misbehaves: two pictures at the
// decoder's pixel limit would fit, an unbounded queue would not. The address
// sanitizer keeps freed blocks in its quarantine (256 MiB) and adds shadow
// memory, so under it the bound only catches growth without end.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kAllowedGrowth = 1024u * 1024 * 1024;
#else
constexpr std::size_t kAllowedGrowth = 192u * 1024 * 1024;
#endif

std::string encoded(const protocol::ControlMessage& message) {
  const auto bytes = protocol::encode_control_message(message).value();
  return std::string(bytes.begin(), bytes.end());
}

std::string frame_bytes(std::uint64_t sequence, std::vector<std::uint8_t> jpeg) {
  return encoded(protocol::ControlMessage::VideoFrame{protocol::MessageId::unchecked("f"),
                                                      protocol::ProtocolKind::VideoFrame,
                                                      protocol::VideoFrameMessage{sequence, 0, 0, std::move(jpeg)}});
}

// The relay end of the viewer's connection, played by the test.
struct FakeRelay {
  FakeRelay() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), ws(io) {
    auto accepted = std::async(std::launch::async, [this] {
      acceptor.accept(ws.next_layer());
      ws.accept();
      ws.binary(true);
    });
    transport::WebSocketTransport link;
    const auto connected =
        link.connect("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/relay");
    accepted.get();
    if (!connected) throw std::runtime_error(connected.error().to_string());
    session.emplace(std::move(link), 123456789);
  }

  // Writes `next()` messages until the viewer's side is gone or `stop` is set.
  template <typename Next>
  std::jthread flood(Next next) {
    return std::jthread([this, next](std::stop_token stop) mutable {
      boost::system::error_code ec;
      while (!stop.stop_requested() && !ec) ws.write(asio::buffer(next()), ec);
    });
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  websocket::stream<tcp::socket> ws;
  std::optional<RemoteSession> session;
};

// One window frame: poll, then the input a hovering pointer produces.
PollOutcome window_frame(RemoteSession& session, int frame) {
  const PollOutcome outcome = poll_session(session);
  if (outcome == PollOutcome::Open) {
    ViewerInput input;
    input.hovered = true;
    input.area = Rect{{0, 0}, {640, 360}};
    input.pointer = Vec2{static_cast<float>(frame % 640), 100};
    forward_frame_input(session, input);
  }
  return outcome;
}

TEST(HostileHost, AFloodOfSmallMessagesEndsTheSessionWithTheQueueLimit) {
  FakeRelay relay;
  const std::size_t before = resident_bytes();
  // 21 bytes on the wire: a response the viewer never asked for.
  const std::string small = encoded(protocol::ControlMessage::Response{
      protocol::MessageId::unchecked("r"), protocol::ProtocolKind::ClipboardPull, protocol::ControlResponse::Ok{}});
  auto flooding = relay.flood([&] { return small; });

  std::size_t peak = before;
  PollOutcome outcome = PollOutcome::Open;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int frame = 0; outcome == PollOutcome::Open && std::chrono::steady_clock::now() < deadline; ++frame) {
    outcome = window_frame(*relay.session, frame);
    peak = std::max(peak, resident_bytes());
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_EQ(outcome, PollOutcome::Ended);
  EXPECT_EQ(relay.session->end_reason,
            "Erro: inbound queue full: more than 256 messages or 32 MiB waiting to be read");
  RecordProperty("rss_growth_bytes", std::to_string(peak - before));
  EXPECT_LT(peak - before, kAllowedGrowth);
}

TEST(HostileHost, OversizedPicturesAreRefusedWhileGoodOnesStillShow) {
  FakeRelay relay;
  const std::size_t before = resident_bytes();
  const auto good = testing::flat_jpeg(64, 32, 0, 250, 0);
  const std::vector<std::vector<std::uint8_t>> hostile = {
      testing::announcing(good, 8192, 8192), testing::announcing(good, 65535, 65535),
      testing::announcing(good, 4096, 4096)};
  std::atomic<std::uint64_t> sequence = 0;
  auto flooding = relay.flood([&] {
    const auto n = ++sequence;
    // Every hundredth frame is a good one.
    return frame_bytes(n, n % 100 == 0 ? good : hostile[n % hostile.size()]);
  });

  std::size_t peak = before;
  std::size_t pictures_shown = 0;
  std::size_t refusals_seen = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (int frame = 0; std::chrono::steady_clock::now() < until; ++frame) {
    ASSERT_EQ(window_frame(*relay.session, frame), PollOutcome::Open) << relay.session->status_text;
    if (relay.session->picture.fresh) {
      ++pictures_shown;
      relay.session->picture.fresh = false;  // the window uploaded it
    }
    if (relay.session->status_text.starts_with("Falha ao decodificar frame: ")) ++refusals_seen;
    peak = std::max(peak, resident_bytes());
    std::this_thread::sleep_for(30ms);
  }
  flooding.request_stop();
  EXPECT_GT(refusals_seen, 0u);
  EXPECT_GT(pictures_shown, 0u);
  RecordProperty("rss_growth_bytes", std::to_string(peak - before));
  EXPECT_LT(peak - before, kAllowedGrowth);
}

TEST(HostileHost, AProtocolErrorEndsTheSessionAtOnceWithItsReason) {
  FakeRelay relay;
  ASSERT_EQ(poll_session(*relay.session), PollOutcome::Open);
  // A text message that is not UTF-8; the relay stays silent afterwards.
  asio::write(relay.ws.next_layer(), asio::buffer(std::string("\x81\x02\xc3\x28", 4)));
  const auto started = std::chrono::steady_clock::now();
  PollOutcome outcome = PollOutcome::Open;
  for (int frame = 0; outcome == PollOutcome::Open && std::chrono::steady_clock::now() - started < 10s; ++frame) {
    outcome = window_frame(*relay.session, frame);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(outcome, PollOutcome::Ended);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(relay.session->end_reason, "Erro: WebSocket protocol error: The WebSocket frame payload was not valid utf8");
}

}  // namespace
}  // namespace harborvale::viewer
