// The relay's watch over the connections it holds: its Pings, and the receive
// deadline that ends a parked host or a pair whose path has died. Peers that
// must not answer Pings are written by hand, since the WebSocket layer
// answers them on its own.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/relay/testing/relay_harness.hpp"

namespace harborvale::relay {
namespace {

using namespace testing;

constexpr auto kInterval = 200ms;
constexpr auto kDeadline = std::chrono::milliseconds(relay_address::relay_receive_deadline(kInterval));
// Far more than a deadline, for waits that must end under a loaded machine.
constexpr auto kGenerous = 20s;

// For a connection that must stay: a deadline long enough that a loaded
// machine's late answer is not taken for a dead path.
constexpr auto kSteadyInterval = 1000ms;
constexpr auto kSteadyDeadline = std::chrono::milliseconds(relay_address::relay_receive_deadline(kSteadyInterval));

RelayLimits short_deadlines() {
  RelayLimits limits;
  limits.ping_interval = kInterval;
  limits.receive_deadline = kDeadline;
  return limits;
}

std::string secret_header(RelayUnderTest& relay) { return "Harborvale-Node-Secret: " + relay.node_secret() + "\r\n"; }
std::string ticket_header(RelayUnderTest& relay, std::uint64_t id) {
  return "Harborvale-Ticket: " + relay.ticket(id) + "\r\n";
}

std::size_t relay_pings(const std::vector<RawWebSocket::Frame>& frames) {
  std::size_t pings = 0;
  for (const auto& frame : frames) pings += frame.opcode == 0x9 && frame.payload == kRelayPingPayload ? 1 : 0;
  return pings;
}

TEST(RelayKeepalive, AParkedHostThatAnswersNothingIsDroppedAtItsDeadline) {
  RelayUnderTest relay(short_deadlines());
  RawWebSocket host(relay.port(), relay.bare_host_target(61), secret_header(relay));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 61 waiting for a peer"));
  std::vector<RawWebSocket::Frame> frames;
  EXPECT_TRUE(host.closed_within(kGenerous, &frames));
  // Pinged first, and dropped without a Close frame, as a path that died is.
  EXPECT_GE(relay_pings(frames), 1u);
  for (const auto& frame : frames) EXPECT_EQ(frame.opcode, 0x9u);
  const std::string viewer = relay_address::relay_target(
      {61, relay_address::RelayRole::Client, std::nullopt, relay.ticket(61)});
  EXPECT_THROW(Peer(relay.port(), viewer), boost::system::system_error);
  EXPECT_TRUE(relay.log().wait_for("err: relay: no host waiting for remote_id 61"));
}

TEST(RelayKeepalive, AParkedHostThatPingsButTakesNoneOfItsPongsIsDropped) {
  RelayLimits limits;
  limits.ping_interval = kSteadyInterval;
  limits.receive_deadline = kSteadyDeadline;
  RelayUnderTest relay(limits);
  RawWebSocket host(relay.port(), relay.bare_host_target(65), secret_header(relay));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 65 waiting for a peer"));
  // Its Pings keep coming, so it is never silent; its small window soon holds
  // the relay's Pongs back for good.
  host.socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  const std::string payload(125, 'p');
  bool dropped = false;
  for (const auto until = std::chrono::steady_clock::now() + kGenerous;
       !dropped && std::chrono::steady_clock::now() < until;) {
    try {
      host.send_frame(0x9, payload);
    } catch (const boost::system::system_error&) {
      dropped = true;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(dropped);
  const std::string viewer = relay_address::relay_target(
      {65, relay_address::RelayRole::Client, std::nullopt, relay.ticket(65)});
  EXPECT_THROW(Peer(relay.port(), viewer), boost::system::system_error);
}

TEST(RelayKeepalive, AParkedHostThatOnlyAnswersPingsStaysParkedAndItsPingsAreAnswered) {
  RelayLimits limits;
  limits.ping_interval = kSteadyInterval;
  limits.receive_deadline = kSteadyDeadline;
  RelayUnderTest relay(limits);
  RawWebSocket host(relay.port(), relay.bare_host_target(62), secret_header(relay));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 62 waiting for a peer"));
  // An earlier host never pings: answering the relay's Pings keeps it parked.
  const auto pinged = host.answer_pings_for(3 * kSteadyDeadline);
  ASSERT_TRUE(pinged.has_value()) << pinged.error().message();
  EXPECT_GE(*pinged, 2u);

  // A later one pings too, and the relay answers with the same payload.
  host.send_frame(0x9, "are you there");
  bool answered = false;
  while (!answered) {
    auto frame = host.read_frame(kGenerous);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    answered = frame->opcode == 0xA && frame->payload == "are you there";
  }

  // The same connection is still the parked host.
  Peer viewer(relay.port(), relay.client_target(62));
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 62"));
  host.send_frame(0x2, "still the first connection");
  auto got = viewer.read();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data, "still the first connection");
  EXPECT_EQ(relay.log().count("out: relay: host 62 waiting for a peer"), 1u);
}

TEST(RelayKeepalive, BothSidesOfAPairCloseWhenOneStopsAnswering) {
  for (const bool host_goes_silent : {true, false}) {
    SCOPED_TRACE(host_goes_silent ? "the host goes silent" : "the viewer goes silent");
    RelayUnderTest relay(short_deadlines());
    std::unique_ptr<RawWebSocket> silent;
    std::unique_ptr<Peer> answering;
    if (host_goes_silent) {
      silent = std::make_unique<RawWebSocket>(relay.port(), relay.bare_host_target(63), secret_header(relay));
      ASSERT_TRUE(relay.log().wait_for("out: relay: host 63 waiting for a peer"));
      answering = std::make_unique<Peer>(relay.port(), relay.client_target(63));
    } else {
      answering = std::make_unique<Peer>(relay.port(), relay.host_target(63));
      ASSERT_TRUE(relay.log().wait_for("out: relay: host 63 waiting for a peer"));
      silent = std::make_unique<RawWebSocket>(relay.port(), "/v1/relay?role=client&remote_id=63",
                                              ticket_header(relay, 63));
    }
    ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 63"));
    // The answering side reads, so its WebSocket layer answers the relay's
    // Pings, until the relay closes it.
    const auto got = answering->read(kGenerous);
    ASSERT_FALSE(got.has_value()) << "unexpected message: " << got->data;
    EXPECT_NE(got.error(), boost::asio::error::timed_out);
    EXPECT_TRUE(answering->received_close());
    std::vector<RawWebSocket::Frame> frames;
    EXPECT_TRUE(silent->closed_within(kGenerous, &frames));
    EXPECT_GE(relay_pings(frames), 1u);
    EXPECT_TRUE(relay.log().wait_for("out: relay: session ended", 1, kGenerous));
  }
}

TEST(RelayKeepalive, ARelayPingsPongIsNotPassedOnButAPeersOwnPingIs) {
  // Frequent Pings, and a deadline the viewer, which reads only at the end, keeps.
  RelayLimits limits = short_deadlines();
  limits.receive_deadline = kGenerous;
  RelayUnderTest relay(limits);
  RawWebSocket host(relay.port(), relay.bare_host_target(64), secret_header(relay));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 64 waiting for a peer"));
  Peer viewer(relay.port(), relay.client_target(64));
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 64"));
  // The host answers the relay for a while, then pings the viewer.
  ASSERT_TRUE(host.answer_pings_for(3 * kInterval).has_value());
  host.send_frame(0x9, "from the host");
  host.send_frame(0x2, "after the ping");
  const auto got = viewer.read(kGenerous);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data, "after the ping");
  std::vector<std::string> passed_on;
  for (const auto& frame : viewer.control_frames) {
    if (frame.payload != kRelayPingPayload) passed_on.push_back(frame.payload);
    // The relay pings the viewer itself; none of the host's Pongs reach it.
    if (frame.payload == kRelayPingPayload) {
      EXPECT_EQ(frame.kind, boost::beast::websocket::frame_type::ping);
    }
  }
  EXPECT_EQ(passed_on, std::vector<std::string>{"from the host"});
}

}  // namespace
}  // namespace harborvale::relay
