// A viewer session over a real relay, with a raw WebSocket peer as the host.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harborvale/protocol/wire.hpp"
#include "harborvale/relay/testing/relay_harness.hpp"
#include "harborvale/viewer/input_mapping.hpp"
#include "harborvale/viewer/remote_session.hpp"
#include "test_pictures.hpp"

namespace harborvale::viewer {
namespace {

using namespace std::chrono_literals;
using relay::testing::Peer;
using relay::testing::RelayUnderTest;

// Wraps a JPEG as the bytes a host puts on the wire: a VideoFrame control message whose id is
// "frame-{sequence}", encoded and copied into a string for Peer::send_binary; `value()` assumes
// encoding succeeds.
std::string encoded_frame(std::uint64_t sequence, std::vector<std::uint8_t> jpeg) {
  const protocol::ControlMessage message(protocol::ControlMessage::VideoFrame{
      protocol::MessageId::unchecked(fmt::format("frame-{}", sequence)), protocol::ProtocolKind::VideoFrame,
      protocol::VideoFrameMessage{sequence, 0, 0, std::move(jpeg)}});
  const auto bytes = protocol::encode_control_message(message).value();
  return std::string(bytes.begin(), bytes.end());
}

// Polls once a few milliseconds until `done` holds or the session ends.
template <typename Done>
PollOutcome poll_until(RemoteSession& session, Done done) {
  // Reaching the 5 s deadline also returns Open, so a caller that needs `done` to have held must
  // check its own state afterwards.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The session is polled before `done` is tested, so an end seen in the same round is reported
    // as Ended even if `done` would also hold.
    if (poll_session(session) == PollOutcome::Ended) return PollOutcome::Ended;
    if (done()) return PollOutcome::Open;
    std::this_thread::sleep_for(5ms);
  }
  return PollOutcome::Open;
}

TEST(SessionRelayTest, ShowsTheNewestFrameSendsInputAndEndsWhenTheHostLeaves) {
  RelayUnderTest relay;
  Peer host(relay.port(), relay.host_target(777000111));
  // The host must be parked before the viewer connects, or the relay answers the viewer with HTTP
  // 404.
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 777000111 waiting for a peer"));

  transport::WebSocketTransport link;
  ASSERT_TRUE(link.connect(fmt::format("ws://127.0.0.1:{}{}", relay.port(), relay.client_target(777000111))));
  RemoteSession session(link, 777000111);

  // Frames go out as 1, 3, 2; frame 3 alone is 40x20 and green, so the checks below can tell which
  // frame is on screen.
  ASSERT_FALSE(host.send_binary(encoded_frame(1, testing::flat_jpeg(64, 32, 250, 0, 0))));
  ASSERT_FALSE(host.send_binary(encoded_frame(3, testing::flat_jpeg(40, 20, 0, 250, 0))));
  ASSERT_FALSE(host.send_binary(encoded_frame(2, testing::flat_jpeg(64, 32, 0, 0, 250))));
  // Waits until frame 3 has been shown, which happens only after frame 1.
  ASSERT_EQ(poll_until(session, [&] { return session.last_sequence == 3; }), PollOutcome::Open);
  // The frame numbered 2 came last and is not shown, whenever it was polled.
  std::this_thread::sleep_for(50ms);
  // One more poll after 50 ms gives frame 2 time to arrive; it is older than 3, so the shown size,
  // colour and status stay those of frame 3.
  ASSERT_EQ(poll_session(session), PollOutcome::Open);
  EXPECT_EQ(session.status_text, "Recebendo video (40x20, frame #3)");
  EXPECT_EQ(session.frame_size, (FrameSize{40, 20}));
  // Index 1 is the green channel of the first pixel; 4 levels of slack absorb JPEG loss from 250.
  EXPECT_NEAR(session.picture.rgba[1], 250, 4);

  ViewerInput input;
  input.hovered = true;
  input.pointer = Vec2{20, 10};
  // The drawn area equals the 40x20 frame, so pointer (20, 10) maps to frame pixel (20, 10)
  // unscaled.
  input.area = Rect{{0, 0}, {40, 20}};
  input.primary_click = true;
  forward_frame_input(session, input);
  // The host must receive the move before the click, each wrapped as a Request payload.
  for (const protocol::InputMessage& expected :
       {protocol::InputMessage(protocol::InputMessage::MoveMouse{20, 10}),
        protocol::InputMessage(protocol::InputMessage::Click{0})}) {
    auto received = host.read();
    ASSERT_TRUE(received);
    const std::vector<std::uint8_t> bytes(received->data.begin(), received->data.end());
    const auto message = protocol::decode_control_message(bytes).value();
    EXPECT_EQ(std::get<protocol::ControlMessage::Request>(message).payload, protocol::ControlRequest(expected));
  }

  ASSERT_FALSE(host.close());
  // `done` never holds, so only the host's close can end this wait early.
  EXPECT_EQ(poll_until(session, [] { return false; }), PollOutcome::Ended);
  EXPECT_EQ(session.status_text, "Peer desconectado");
}

}  // namespace
}  // namespace harborvale::viewer
