/*
 * Drives the relay server end to end over loopback sockets: binding the listener, parking a host
 * and pairing it with one viewer, forwarding data and control frames, admitting hosts by node
 * secret and viewers by ticket, refusing bad requests with an HTTP status before the upgrade, and
 * enforcing connection, handshake and per-address limits. Each test starts a RelayUnderTest and
 * connects Peers or raw sockets to its port. It then checks what comes back on the wire and the
 * lines the relay logs. It waits on log lines instead of fixed sleeps where it can, because the
 * relay answers asynchronously. A count passed to wait_for means "at least that many occurrences",
 * so repeated lines are tracked with running counters.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "harborvale/relay/testing/relay_harness.hpp"
#include "harborvale/test_support/files.hpp"
#include "harborvale/test_support/manual_clock.hpp"

namespace harborvale::relay {
namespace {

using namespace testing;
namespace websocket = boost::beast::websocket;

// The relay sent a Close frame without status code or reason. (The read may
// still end in a socket error: the relay need not wait for the Close reply.)
void expect_close_without_code(Peer& peer) {
  // A message arriving means the relay forwarded data instead of ending the connection, so the
  // assertion stops the test there; got->data is only touched on that failing path.
  const auto got = peer.read();
  ASSERT_FALSE(got.has_value()) << "unexpected message: " << got->data;
  // received_close tells a Close frame apart from a bare socket error; the error message is
  // printed only to explain a failure.
  EXPECT_TRUE(peer.received_close()) << got.error().message();
  // Beast reports close_code::none and an empty reason when the Close frame had no body at all.
  EXPECT_EQ(peer.reason().code, websocket::close_code::none);
  EXPECT_TRUE(peer.reason().reason.empty());
}

// The relay dropped the TCP connection without a Close frame.
void expect_dropped(Peer& peer) {
  // Unlike expect_close_without_code, this requires that no Close frame came, and that the read
  // ended because the socket went away, not because the read gave up waiting.
  const auto got = peer.read();
  ASSERT_FALSE(got.has_value()) << "unexpected message: " << got->data;
  EXPECT_FALSE(peer.received_close());
  EXPECT_NE(got.error(), boost::asio::error::timed_out);
}

// Sends a valid WebSocket opening request for `target`, with `headers` (whole
// lines, each ending in CRLF) among its fields, and returns all the relay
// answers before it closes the connection.
std::string opening_answer(std::uint16_t port, const std::string& target, const char* source = "127.0.0.1",
                           const std::string& headers = "") {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  // connect_from picks the local source address, which is what the per-address limits count by;
  // passing other loopback addresses lets one machine look like several clients.
  connect_from(socket, port, source);
  boost::asio::write(socket, boost::asio::buffer(opening_request(target, headers)));
  std::string answer;
  boost::system::error_code ec;
  // Reading to end of stream collects the whole HTTP answer; the eof or reset that ends it lands
  // in ec and is ignored, so a relay that closes without answering yields an empty string.
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
  return answer;
}

// Only the status line is compared, so the relay's headers and body may vary without breaking
// these checks.
bool is_forbidden(const std::string& answer) { return answer.starts_with("HTTP/1.1 403 Forbidden\r\n"); }
bool is_not_found(const std::string& answer) { return answer.starts_with("HTTP/1.1 404 Not Found\r\n"); }

// Binding port 0 lets the operating system choose a free port, which the second bind then asks for
// by number and must fail on; the error text repeats the bind string exactly as given, followed by
// the reason.
TEST(RelayListener, ReportsBindErrors) {
  boost::asio::io_context io;
  auto taken = bind_relay_listener(io, "127.0.0.1:0");
  ASSERT_TRUE(taken.has_value()) << taken.error();
  const auto bind = "127.0.0.1:" + std::to_string(taken->local_endpoint().port());

  const auto in_use = bind_relay_listener(io, bind);
  ASSERT_FALSE(in_use.has_value());
  EXPECT_EQ(in_use.error(), "bind error on " + bind + ": Address already in use");

  // An empty string is not parsed as an address at all, and 99999 is above the largest TCP port,
  // 65535, so each fails with its own reason.
  EXPECT_EQ(bind_relay_listener(io, "").error(), "bind error on : invalid socket address");
  EXPECT_EQ(bind_relay_listener(io, "127.0.0.1:99999").error(),
            "bind error on 127.0.0.1:99999: invalid port value");
}

// The listener in `taken` keeps the port busy, so run_relay_server must return the bind error
// instead of serving, and must not have printed the listening line first.
TEST(RelayListener, RunReturnsBindErrorWithoutListeningLine) {
  boost::asio::io_context io;
  auto taken = bind_relay_listener(io, "127.0.0.1:0");
  const auto bind = "127.0.0.1:" + std::to_string(taken->local_endpoint().port());
  ConsoleLog log;
  EXPECT_EQ(run_relay_server(io, bind, std::make_shared<admission::Admission>(), log.sink()), "bind error on " + bind + ": Address already in use");
  EXPECT_TRUE(log.lines().empty());
}

TEST(RelayListener, RunPrintsTheBindTextAsConfigured) {
  boost::asio::io_context io;
  ConsoleLog log;
  std::jthread relay([&] { run_relay_server(io, "127.0.0.1:0", std::make_shared<admission::Admission>(), log.sink()); });
  EXPECT_TRUE(log.wait_for("out: Harborvale Relay listening on ws://127.0.0.1:0"));
  io.stop();
}

// The host's path is arbitrary; only the query names the role and remote ID. Data must cross in
// both directions with its frame type kept, binary bytes as binary and UTF-8 as text.
TEST(RelayPairing, HostOnAnyPathIsPairedAndMessagesKeepTheirType) {
  RelayUnderTest relay;
  Peer host(relay.port(), "/anything?role=host&remote_id=7" + relay.bind(7));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 7 waiting for a peer"));

  Peer client(relay.port(), relay.client_target(7));
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 7"));

  // The explicit length 11 keeps the leading zero byte, where the C-string constructor would stop;
  // the four escaped bytes, a space and "binary" make 4 + 1 + 6 = 11.
  const std::string bytes("\x00\x01\xff\x7f binary", 11);
  // Peer's send calls return an error code that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(client.send_binary(bytes));
  auto at_host = host.read();
  ASSERT_TRUE(at_host.has_value()) << at_host.error().message();
  EXPECT_FALSE(at_host->text);
  EXPECT_EQ(at_host->data, bytes);

  ASSERT_FALSE(host.send_text("héllo"));
  auto at_client = client.read();
  ASSERT_TRUE(at_client.has_value()) << at_client.error().message();
  EXPECT_TRUE(at_client->text);
  EXPECT_EQ(at_client->data, "héllo");
}

// What a host sends while parked is discarded by the relay, so a viewer's first messages are the
// ones sent after it arrived.
TEST(RelayPairing, AViewerGetsOnlyWhatTheHostSendsOnceItIsThere) {
  RelayUnderTest relay;
  Peer host(relay.port(), relay.host_target(11));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 11 waiting for a peer"));
  // Frames of every length form, a ping, and a message whose last frame is
  // still to come when the viewer arrives.
  for (const std::size_t size : {10, 125, 126, 300, 65535, 65536, 200000}) {
    // Sizes up to 125 use the short length form, 126 to 65535 the 16-bit form, and 65536 and above
    // the 64-bit form, so each frame length encoding has to be skipped correctly.
    ASSERT_FALSE(host.send_binary(std::string(size, 'o')));
  }
  ASSERT_FALSE(host.ping("parked"));
  // A non-final fragment leaves a message open, so the relay is mid-message when the viewer
  // connects.
  ASSERT_FALSE(host.send_fragment(std::string(70000, 'o'), false));
  // Nobody reads the host's socket but the relay.
  std::this_thread::sleep_for(300ms);

  // The viewer arrives before the old message's last fragment; the relay must drop that tail
  // rather than hand the viewer a continuation with no start.
  Peer client(relay.port(), relay.client_target(11));
  ASSERT_FALSE(host.send_fragment("end of the old message", true));
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 11"));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(host.send_binary("new-" + std::to_string(i)));
  // Exactly the three new messages arrive, in order, with nothing from the parked period in front
  // of them.
  for (int i = 0; i < 3; ++i) {
    auto got = client.read();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->data, "new-" + std::to_string(i));
  }
  // And the other way.
  ASSERT_FALSE(client.send_binary("input"));
  auto at_host = host.read();
  ASSERT_TRUE(at_host.has_value()) << at_host.error().message();
  EXPECT_EQ(at_host->data, "input");
}

// With a 300 ms limit set, a host that started a message and never ends it cannot be paired: the
// viewer gets a bare Close, no pairing is logged, and the host is gone too.
TEST(RelayPairing, AHostThatNeverEndsItsMessageLeavesTheViewerAClose) {
  RelayLimits limits;
  limits.handshake_timeout = 300ms;
  RelayUnderTest relay(limits);
  Peer host(relay.port(), relay.host_target(12));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 12 waiting for a peer"));
  ASSERT_FALSE(host.send_fragment("the first frame of a message that never ends", false));
  // Gives the relay time to read the open fragment before the viewer shows up.
  std::this_thread::sleep_for(100ms);

  Peer client(relay.port(), relay.client_target(12));
  expect_close_without_code(client);
  EXPECT_EQ(relay.log().count("out: relay: pairing client with host 12"), 0u);
  // The host is gone with it.
  EXPECT_TRUE(is_not_found(opening_answer(relay.port(), relay.client_target(12))));
}

// A client whose remote ID has no parked host gets 404 as a plain HTTP answer before any upgrade,
// and its ticket is not spent by the refusal.
TEST(RelayPairing, ClientWithoutHostIsAnsweredNotFoundBeforeTheUpgradeAndKeepsItsTicket) {
  RelayUnderTest relay;
  const std::string target = "/v1/relay?role=client&remote_id=404&session=" + relay.ticket(404);
  EXPECT_TRUE(is_not_found(opening_answer(relay.port(), target)));
  EXPECT_TRUE(relay.log().wait_for("err: relay: no host waiting for remote_id 404"));
  // Between two connections of its host, say: the same ticket pairs once the
  // host is back, and only once.
  Peer host(relay.port(), relay.host_target(404));
  // Once a host for 404 parks, the very same target, ticket included, pairs.
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 404 waiting for a peer"));
  Peer viewer(relay.port(), target);
  EXPECT_TRUE(relay.log().wait_for("out: relay: pairing client with host 404"));
  // A used ticket is refused before the relay looks for a host.
  EXPECT_TRUE(is_forbidden(opening_answer(relay.port(), target)));
  EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: no valid session for remote_id 404"));
}

// A new host for an ID already parked evicts the old one by dropping its TCP connection with no
// Close frame; a third evicts the second, and the third is the one that pairs.
TEST(RelayPairing, SecondHostReplacesFirstAndCanBeReplacedInTurn) {
  RelayUnderTest relay;
  auto first = std::make_unique<Peer>(relay.port(), relay.host_target(5));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 5 waiting for a peer"));
  Peer second(relay.port(), relay.host_target(5));
  expect_dropped(*first);

  // unique_ptr assignment constructs and connects the new Peer before the old one is destroyed, so
  // the second host, not the first, is the one evicted.
  first = std::make_unique<Peer>(relay.port(), relay.host_target(5));
  expect_dropped(second);
  // Three hosts have parked under ID 5 by now, so the waiting line must have appeared three times.
  EXPECT_TRUE(relay.log().wait_for("out: relay: host 5 waiting for a peer", 3));

  Peer client(relay.port(), relay.client_target(5));
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 5"));
  ASSERT_FALSE(first->send_binary("from the third host"));
  auto got = client.read();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data, "from the third host");
}

// A paired host is no longer waiting, so a second client for it gets 404 while the first pairing
// keeps carrying data.
TEST(RelayPairing, SecondClientForOneHostFindsNoHost) {
  RelayUnderTest relay;
  Peer host(relay.port(), relay.host_target(3));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 3 waiting for a peer"));
  Peer first(relay.port(), relay.client_target(3));
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 3"));

  EXPECT_TRUE(is_not_found(opening_answer(relay.port(), relay.client_target(3))));
  EXPECT_TRUE(relay.log().wait_for("err: relay: no host waiting for remote_id 3"));

  ASSERT_FALSE(host.send_binary("still paired"));
  auto got = first.read();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data, "still paired");
}

// Whichever side sends Close, the other side gets a bare Close and the session-ended line is
// logged exactly once, not once per direction.
TEST(RelaySession, CloseFromEitherSideEndsBothDirectionsOnce) {
  for (const bool host_closes : {true, false}) {
    SCOPED_TRACE(host_closes ? "host closes" : "client closes");
    RelayUnderTest relay;
    Peer host(relay.port(), relay.host_target(9));
    ASSERT_TRUE(relay.log().wait_for("out: relay: host 9 waiting for a peer"));
    Peer client(relay.port(), relay.client_target(9));
    ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 9"));

    Peer& closer = host_closes ? host : client;
    Peer& other = host_closes ? client : host;
    ASSERT_FALSE(closer.close());
    expect_close_without_code(other);
    ASSERT_TRUE(relay.log().wait_for("out: relay: session ended"));
    EXPECT_EQ(relay.log().count("out: relay: session ended"), 1u);
  }
}

// A client Ping is answered by the relay with its own Pong and also forwarded to the host, whose
// WebSocket layer answers it in turn; that Pong is relayed back, so the client sees two Pongs with
// the same payload.
TEST(RelaySession, PingsAreAnsweredAndPassedOn) {
  RelayUnderTest relay;
  Peer host(relay.port(), relay.host_target(21));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 21 waiting for a peer"));
  Peer client(relay.port(), relay.client_target(21));
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 21"));

  ASSERT_FALSE(client.ping("are you there"));
  ASSERT_FALSE(client.send_binary("after the ping"));
  auto got = host.read();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data, "after the ping");
  // control_frames holds the control frames seen while reading, so exactly one Ping reached the
  // host ahead of the binary message.
  ASSERT_EQ(host.control_frames.size(), 1u);
  EXPECT_EQ(host.control_frames[0].kind, websocket::frame_type::ping);
  EXPECT_EQ(host.control_frames[0].payload, "are you there");

  // The host's layer answered with a Pong, which comes back through the relay;
  // the client also got the relay's own Pong.
  ASSERT_FALSE(host.send_binary("done"));
  got = client.read();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::size_t pongs = 0;
  for (const auto& frame : client.control_frames) {
    ASSERT_EQ(frame.kind, websocket::frame_type::pong);
    EXPECT_EQ(frame.payload, "are you there");
    ++pongs;
  }
  EXPECT_EQ(pongs, 2u);
}

// The client reads only as fast as the test loop, so the relay keeps reading from the host while
// earlier messages still wait to be written; order and frame type must still hold.
TEST(RelaySession, MessagesAndPingsKeepTheirOrderWhileTheReaderLags) {
  RelayUnderTest relay;
  Peer host(relay.port(), relay.host_target(31));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 31 waiting for a peer"));
  Peer client(relay.port(), relay.client_target(31));
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 31"));

  // Large messages among small ones, text among binary, Pings between them:
  // the relay reads on while earlier messages still wait to be written. The
  // large ones pass in several frames, whose edges may fall inside a character.
  constexpr int kMessages = 60;
  // Every fifth message, starting with 0, is about 100 KiB of two- and three-byte UTF-8 characters
  // plus its index; the rest are 10 + i copies of one letter.
  const auto body = [](int i) {
    if (i % 5 != 0) return std::string(10 + i, static_cast<char>('a' + i % 26));
    std::string large;
    while (large.size() < 100 * 1024) large += "\u00e9\u20ac" + std::to_string(i);
    return large;
  };
  // Messages 1, 5, 9 ... are text; message 5 is both text and large, so a split UTF-8 character
  // inside a text message is covered.
  const auto is_text = [](int i) { return i % 4 == 1; };
  // Counts the Ping indices 4, 11, 18 ... that are at most i: i = 3 gives (3 + 3) / 7 = 0, i = 4
  // gives 1, i = 10 gives 1, i = 11 gives 2.
  const auto pings_before = [](int i) { return (i + 3) / 7; };  // a Ping before messages 4, 11, 18 ...

  // Sending runs on its own thread so that the host's writes can block on full buffers while the
  // main thread reads; it stops at the first send error.
  std::jthread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      // A Ping goes out just before message i whenever i % 7 == 4, matching pings_before.
      if (i % 7 == 4 && host.ping("ping-" + std::to_string(i))) return;
      if (is_text(i) ? host.send_text(body(i)) : host.send_binary(body(i))) return;
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    SCOPED_TRACE(i);
    auto got = client.read();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->text, is_text(i));
    EXPECT_EQ(got->data, body(i));
    // After message i the client must have seen exactly the Pings sent before it, none of the
    // later ones, so Pings are neither dropped nor pushed ahead of queued messages.
    ASSERT_EQ(client.control_frames.size(), static_cast<std::size_t>(pings_before(i)));
  }
  for (std::size_t n = 0; n < client.control_frames.size(); ++n) {
    EXPECT_EQ(client.control_frames[n].kind, websocket::frame_type::ping);
    // The n-th Ping carries the index of the message it preceded, 4 + 7n.
    EXPECT_EQ(client.control_frames[n].payload, "ping-" + std::to_string(4 + 7 * n));
  }
}

// Given role twice, client then host, the request parks as a host; a leading plus sign and leading
// zeros are accepted, extra fields such as token are ignored, and 0 and the largest 64-bit
// unsigned value are valid IDs.
TEST(RelayPairing, QueryFormsParkUnderTheIdTheyName) {
  struct Case {
    const char* target;
    const char* line;
  };
  const Case cases[] = {
      {"/v1/relay?remote_id=5&role=client&role=host", "out: relay: host 5 waiting for a peer"},
      {"/v1/relay?role=host&remote_id=+42", "out: relay: host 42 waiting for a peer"},
      {"/?role=host&remote_id=0043&token=x", "out: relay: host 43 waiting for a peer"},
      {"/v1/relay?role=host&remote_id=0", "out: relay: host 0 waiting for a peer"},
      {"/v1/relay?role=host&remote_id=18446744073709551615", "out: relay: host 18446744073709551615 waiting for a peer"},
  };
  RelayUnderTest relay;
  // Each ID is bound before its host connects, since a host for an ID no registration bound is
  // refused.
  for (const std::uint64_t id : {5ULL, 42ULL, 43ULL, 0ULL, 18446744073709551615ULL}) relay.bind(id);
  // The Peers are kept in the vector so each host stays connected and parked while the next case
  // runs.
  std::vector<std::unique_ptr<Peer>> hosts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    hosts.push_back(std::make_unique<Peer>(relay.port(), c.target + ("&node_secret=" + relay.node_secret())));
    EXPECT_TRUE(relay.log().wait_for(c.line));
  }
}

// Each malformed query gets 400 before the upgrade: role is case-sensitive, remote_id is required,
// a repeated remote_id with a bad value fails, one past the largest 64-bit unsigned value
// overflows, and percent-escaped digits are not read as a number.
TEST(RelayRejection, InvalidQueryIsRefusedWith400BeforeTheUpgrade) {
  struct Case {
    const char* target;
    const char* line;
  };
  const Case cases[] = {
      {"/v1/relay?role=Host&remote_id=5", "err: relay: rejected connection: missing or invalid role"},
      {"/v1/relay", "err: relay: rejected connection: missing or invalid role"},
      {"/v1/relay?role=client", "err: relay: rejected connection: missing or invalid remote_id"},
      {"/v1/relay?role=host&remote_id=5&remote_id=x", "err: relay: rejected connection: missing or invalid remote_id"},
      {"/v1/relay?role=host&remote_id=18446744073709551616",
       "err: relay: rejected connection: missing or invalid remote_id"},
      {"/v1/relay?role=host&remote_id=%34%32", "err: relay: rejected connection: missing or invalid remote_id"},
  };
  RelayUnderTest relay;
  // wait_for counts occurrences, so each line's expected count grows by one every time a case that
  // prints it runs.
  std::map<std::string, std::size_t> times;  // several rows print the same line
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_TRUE(opening_answer(relay.port(), c.target).starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(relay.log().wait_for(c.line, ++times[c.line]));
  }
}

using test_support::ManualClock;

TEST(RelayAdmission, ViewerWithoutAValidTicketIsRefusedWith403AndNeverPaired) {
  // ManualClock lets the test age a ticket by exactly kTicketLifetime without waiting, showing
  // that a ticket is no longer valid once that much time has passed.
  ManualClock clock;
  RelayUnderTest relay(clock.source());
  Peer host(relay.port(), relay.host_target(9));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 9 waiting for a peer"));

  const std::string base = "/v1/relay?role=client&remote_id=9";
  const std::string used = relay.ticket(9);
  // admit_client returns nullopt on success and spends the ticket, which turns `used` into a
  // ticket that was already used.
  ASSERT_EQ(relay.admission().admit_client(9, used), std::nullopt);
  const std::string expired = relay.ticket(9);
  clock.advance(admission::kTicketLifetime);
  const struct {
    const char* what;
    std::string target;
  } cases[] = {
      {"no ticket", base},
      {"empty ticket", base + "&session="},
      {"made-up ticket", base + "&session=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"the old session code", base + "&session=1-9-1700000000000"},
      {"used ticket", base + "&session=" + used},
      {"expired ticket", base + "&session=" + expired},
      {"ticket for another remote ID", base + "&session=" + relay.ticket(10)},
  };
  // All seven cases get 403 with the same log line, which never repeats the ticket, so the running
  // count tells whether each one was refused.
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(is_forbidden(opening_answer(relay.port(), c.target)));
    EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: no valid session for remote_id 9", ++refusals));
  }
  // A refused viewer must never have been paired with the parked host.
  EXPECT_EQ(relay.log().count("out: relay: pairing client with host 9"), 0u);
  // Neither the spent nor the expired ticket may appear in any log line.
  for (const auto& line : relay.log().lines()) {
    EXPECT_EQ(line.find(used), std::string::npos) << line;
    EXPECT_EQ(line.find(expired), std::string::npos) << line;
  }

  // The parked host is still there for the viewer that holds a ticket.
  Peer client(relay.port(), relay.client_target(9));
  // The refusals left the host parked, and a viewer with a fresh ticket still pairs with it.
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 9"));
  ASSERT_FALSE(host.send_binary("still mine"));
  auto got = client.read();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data, "still mine");
}

// A host without the bound secret, with another valid secret, or with the right secret plus
// trailing escaped characters is refused with 403 and does not evict the parked host.
TEST(RelayAdmission, HostWithoutItsSecretCanNeitherParkNorReplaceTheParkedHost) {
  RelayUnderTest relay;
  Peer host(relay.port(), relay.host_target(9));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 9 waiting for a peer"));

  const std::string base = "/v1/relay?role=host&remote_id=9";
  const struct {
    const char* what;
    std::string target;
  } cases[] = {
      {"no secret", base},
      {"another secret", base + "&node_secret=" + crypto::new_node_secret()},
      {"a secret in the wrong form", base + "&node_secret=" + relay.node_secret() + "%3D"},
  };
  // Each refusal prints the same mismatch line, so the expected count rises by one per case.
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(is_forbidden(opening_answer(relay.port(), c.target)));
    EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: node secret mismatch for host 9", ++refusals));
  }
  // An ID that no registration bound takes no host, whatever it brings.
  EXPECT_TRUE(is_forbidden(opening_answer(relay.port(), "/v1/relay?role=host&remote_id=10&node_secret=" +
                                                             relay.node_secret())));
  // A correct secret does not help for an ID that no registration bound; the refusal names the ID
  // instead of reporting a mismatch.
  EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: unknown host 10"));
  // The waiting line appeared only once, so none of the refused requests replaced or re-parked
  // host 9.
  EXPECT_EQ(relay.log().count("out: relay: host 9 waiting for a peer"), 1u);
  // The node secret never appears in the log.
  for (const auto& line : relay.log().lines()) EXPECT_EQ(line.find(relay.node_secret()), std::string::npos) << line;

  Peer client(relay.port(), relay.client_target(9));
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 9"));
  ASSERT_FALSE(host.send_binary("the first host"));
  auto got = client.read();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data, "the first host");
}

// When the secret header is present, only its value counts: a wrong, repeated, oversized or empty
// header is refused even beside the right query value. Without the header, the query value still
// admits a host, and a ticket header likewise overrides the query's ticket for viewers.
TEST(RelayAdmission, ACredentialHeaderAloneDecidesAndTheQueryServesEarlierClients) {
  RelayUnderTest relay;
  const std::string secret = relay.node_secret();
  const std::string wrong = crypto::new_node_secret();
  const std::string secret_header = "Harborvale-Node-Secret: ";
  const std::string line = "err: relay: rejected connection: node secret mismatch for host 9";
  std::size_t refusals = 0;
  const struct {
    const char* what;
    std::string query;
    std::string headers;
  } refused[] = {
      {"a wrong header beside the right query", "&node_secret=" + secret, secret_header + wrong + "\r\n"},
      {"the header twice", "", secret_header + secret + "\r\n" + secret_header + secret + "\r\n"},
      {"an oversized header", "", secret_header + secret + std::string(200, 'A') + "\r\n"},
      {"an empty header", "&node_secret=" + secret, secret_header + "\r\n"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    // bare_host_target names the host without a secret, so the header and the appended query
    // fields are the only credentials the relay sees.
    EXPECT_TRUE(is_forbidden(opening_answer(relay.port(), relay.bare_host_target(9) + r.query, "127.0.0.1", r.headers)));
    EXPECT_TRUE(relay.log().wait_for(line, ++refusals));
  }
  const struct {
    const char* what;
    std::string target;
    Peer::Headers headers;
  } admitted[] = {
      {"the header alone", relay.bare_host_target(9), {{"Harborvale-Node-Secret", secret}}},
      {"the header beside a wrong query", relay.bare_host_target(9) + "&node_secret=" + wrong,
       {{"harborvale-node-secret", secret}}},
      {"the query alone, as earlier hosts send it", relay.host_target(9), {}},
  };
  // Each admitted host replaces the previous one under ID 9, so after n admissions the waiting
  // line has appeared n times.
  std::vector<std::unique_ptr<Peer>> hosts;
  for (const auto& a : admitted) {
    SCOPED_TRACE(a.what);
    // The second case spells the header name in lower case, so the name is matched regardless of
    // case.
    hosts.push_back(std::make_unique<Peer>(relay.port(), a.target, "127.0.0.1", nullptr, a.headers));
    EXPECT_TRUE(relay.log().wait_for("out: relay: host 9 waiting for a peer", hosts.size()));
  }
  // A bound secret for an ID that no registration bound.
  EXPECT_TRUE(is_forbidden(opening_answer(relay.port(), "/v1/relay?role=host&remote_id=10", "127.0.0.1",
                                          secret_header + secret + "\r\n")));
  // A bound secret in the header does not admit a host for an ID no registration bound.
  EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: unknown host 10"));

  // Viewers: a ticket in the header decides over the query's.
  const std::string viewer_base = "/v1/relay?role=client&remote_id=9";
  const std::string in_query = relay.ticket(9);
  EXPECT_TRUE(is_forbidden(opening_answer(relay.port(), viewer_base + "&session=" + in_query, "127.0.0.1",
                                          "Harborvale-Ticket: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n")));
  // A made-up ticket in the header is refused even though the query holds a valid one.
  EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: no valid session for remote_id 9"));
  const std::string in_header = relay.ticket(9);
  // With a valid ticket in both places, the header's ticket is the one checked and spent.
  Peer viewer(relay.port(), viewer_base + "&session=" + in_query, "127.0.0.1", nullptr,
              {{"Harborvale-Ticket", in_header}});
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 9"));
  // The query's ticket was not used: it still admits a viewer once a host is back.
  EXPECT_EQ(relay.admission().admit_client(9, in_query), std::nullopt);
  // The header's ticket was spent by the pairing, so a second use is refused with the same text
  // the relay logs.
  EXPECT_EQ(relay.admission().admit_client(9, in_header), "no valid session for remote_id 9");
  // None of the secrets or tickets, right or wrong, may appear in any log line.
  for (const auto& logged : relay.log().lines()) {
    for (const auto& hidden : {secret, wrong, in_query, in_header}) {
      EXPECT_EQ(logged.find(hidden), std::string::npos) << logged;
    }
  }
}

// The request has no Upgrade or Connection field, so the WebSocket accept fails; the relay logs
// why and closes without any HTTP answer, which the client sees as a clean end of stream with
// nothing read.
TEST(RelayRejection, FailedHandshakeGetsNoHttpAnswer) {
  RelayUnderTest relay;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
  const std::string request = "GET /v1/relay?role=host&remote_id=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));

  std::string answer;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(relay.log().wait_for(
      "err: relay: rejected connection: handshake failed: The WebSocket handshake Connection field is missing"));
}

// A raw connection that sends what it is given and reports what came back.
struct RawConnection {
  // The source address picks the client identity counted by the per-address limits.
  explicit RawConnection(std::uint16_t port, const char* source = "127.0.0.1") : socket(io) {
    connect_from(socket, port, source);
  }
  // Everything until the relay closes, or what came within `timeout`.
  std::string answer_until_closed(std::chrono::milliseconds timeout = 5s) {
    // The read handler does nothing; whatever arrived is in `answer` once run_for returns, either
    // because the relay closed or because the timeout passed.
    std::string answer;
    boost::asio::async_read(socket, boost::asio::dynamic_buffer(answer), [](auto, auto) {});
    // A run_for that returned earlier leaves the context stopped, and it must be restarted before
    // it can run again.
    io.restart();
    io.run_for(timeout);
    return answer;
  }
  // io is declared before socket so that it is constructed first; the socket is built from it in
  // the constructor's initializer list, and members are initialized in declaration order.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket;
};

// An opening request that never ends is closed unanswered once the 300 ms handshake limit passes;
// the limit applies only to handshakes, so the host parked before it is still there afterwards.
TEST(RelayLimitsTest, UnfinishedOpeningRequestsEndAtTheTimeOutWhileParkedHostsStay) {
  RelayLimits limits;
  limits.handshake_timeout = 300ms;
  RelayUnderTest relay(limits);
  Peer host(relay.port(), relay.host_target(31));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 31 waiting for a peer"));

  RawConnection unfinished(relay.port());
  // A request line with no header fields and no blank line leaves the handshake unfinished.
  boost::asio::write(unfinished.socket, boost::asio::buffer(std::string("GET /v1/relay?role=host&remote_id=32 HTTP/1.1\r\n")));
  EXPECT_EQ(unfinished.answer_until_closed(), "");
  EXPECT_TRUE(relay.log().wait_for(
      "err: relay: rejected connection: handshake failed: The socket was closed due to a timeout"));

  // Well past the time-out, the parked host is still there.
  Peer viewer(relay.port(), relay.client_target(31));
  // The viewer connects well after the time-out, and the host parked before it still pairs.
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 31"));
  ASSERT_FALSE(host.send_binary("sent after pairing"));
  auto got = viewer.read();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data, "sent after pairing");
}

TEST(RelayLimitsTest, OversizedOpeningRequestsAreAnswered431) {
  RelayUnderTest relay;
  RawConnection big(relay.port());
  const std::string request = "GET /v1/relay?role=host&remote_id=1 HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                              std::string(kMaxOpeningRequestBytes, 'p') + "\r\n\r\n";
  boost::system::error_code ignored;
  // The write error is ignored because the relay may answer and close before the whole request has
  // been sent.
  boost::asio::write(big.socket, boost::asio::buffer(request), ignored);
  EXPECT_TRUE(big.answer_until_closed().starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: handshake failed: header limit exceeded"));
}

// A parked host that goes away, with or without a closing handshake, is removed: a later viewer
// for its ID gets 404.
TEST(RelayLimitsTest, AParkedHostWhosePeerLeftIsDropped) {
  RelayUnderTest relay;
  for (const bool with_close : {false, true}) {
    SCOPED_TRACE(with_close ? "closing handshake" : "bare TCP close");
    {
      Peer host(relay.port(), relay.host_target(41));
      // The second round is the second time host 41 parks on this relay, so the line must have
      // appeared twice.
      ASSERT_TRUE(relay.log().wait_for("out: relay: host 41 waiting for a peer", with_close ? 2 : 1));
      ASSERT_FALSE(host.send_binary("last words"));
      // Without this the Peer's destruction at the end of the block closes the TCP connection with
      // no Close frame.
      if (with_close) (void)host.close();
    }
    // Gives the relay time to notice the departure before the viewer tries.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(is_not_found(opening_answer(relay.port(), relay.client_target(41))));
    EXPECT_TRUE(relay.log().wait_for("err: relay: no host waiting for remote_id 41", with_close ? 2 : 1));
  }
}

// Two raw connections fill a cap of two; a third is accepted at TCP level but not served until one
// of the two ends.
TEST(RelayLimitsTest, BeyondTheConnectionCapNewConnectionsWait) {
  RelayLimits limits;
  limits.max_connections = 2;
  RelayUnderTest relay(limits);
  auto first = std::make_unique<RawConnection>(relay.port());
  RawConnection second(relay.port());
  // Accepted, but not served until one of the two ends.
  std::optional<Peer> third;
  // Peer's constructor blocks until its handshake completes, so it runs on its own thread while
  // the test checks that it has not parked.
  std::jthread opener([&] { third.emplace(relay.port(), relay.host_target(51)); });
  // The wait is limited to 300 ms and must fail, showing the third connection is held back.
  EXPECT_FALSE(relay.log().wait_for("out: relay: host 51 waiting for a peer", 1, 300ms));
  // Closing the first connection frees its place, and the waiting third handshake then proceeds.
  first.reset();
  EXPECT_TRUE(relay.log().wait_for("out: relay: host 51 waiting for a peer"));
}

TEST(RelayLimitsTest, OneAddressHoldsOnlyItsShareOfHandshakesAndConnections) {
  RelayLimits limits;
  limits.max_handshakes_per_address = 3;
  limits.max_connections_per_address = 5;
  RelayUnderTest relay(limits);
  {
    std::vector<std::unique_ptr<RawConnection>> silent;
    // Three connections that send nothing fill that address's share of unfinished handshakes.
    for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<RawConnection>(relay.port(), "127.0.0.2"));
    // The next one from that address is closed unanswered, long before any time-out.
    RawConnection refused(relay.port(), "127.0.0.2");
    const auto started = std::chrono::steady_clock::now();
    // The refused connection is closed with no answer, well inside half the default handshake
    // time-out, so it was turned away rather than left to time out.
    EXPECT_EQ(refused.answer_until_closed(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, kRelayHandshakeTimeout / 2);
    EXPECT_TRUE(
        relay.log().wait_for("err: relay: rejected connection: too many unfinished handshakes from 127.0.0.2"));
    // Another address is served as usual.
    Peer other(relay.port(), relay.host_target(1), "127.0.0.3");
    EXPECT_TRUE(relay.log().wait_for("out: relay: host 1 waiting for a peer"));
  }

  // Handshakes that ended free their places; connections that stay count.
  std::vector<std::unique_ptr<Peer>> hosts;
  for (std::uint64_t id = 10; id < 15; ++id) {
    std::unique_ptr<Peer> host;
    // Peer's constructor throws when it is refused, so creating it is retried until the relay has
    // released the places of the closed silent connections.
    ASSERT_TRUE(test_support::poll_until([&] {
      try {
        host = std::make_unique<Peer>(relay.port(), relay.host_target(id), "127.0.0.2");
        return true;
      } catch (const boost::system::system_error&) {
        return false;  // the silent ones' places may not be free yet
      }
    }));
    hosts.push_back(std::move(host));
  }
  // A sixth connection from the same address is closed unanswered, while another address can still
  // reach the parked hosts.
  RawConnection sixth(relay.port(), "127.0.0.2");
  EXPECT_EQ(sixth.answer_until_closed(), "");
  EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: too many connections from 127.0.0.2"));
  Peer viewer(relay.port(), relay.client_target(10), "127.0.0.3");
  EXPECT_TRUE(relay.log().wait_for("out: relay: pairing client with host 10"));
}

// With a share of two parked hosts per address, a third from that address gets 503 before the
// upgrade, another address parks as usual, and a host reconnecting under an ID it already holds is
// let in because it replaces itself.
TEST(RelayLimitsTest, OneAddressParksOnlyItsShareOfHostsButAHostCanAlwaysComeBack) {
  RelayLimits limits;
  limits.max_host_connections_per_address = 2;
  RelayUnderTest relay(limits);
  std::vector<std::unique_ptr<Peer>> hosts;
  for (std::uint64_t id : {1, 2}) hosts.push_back(std::make_unique<Peer>(relay.port(), relay.host_target(id), "127.0.0.2"));
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 2 waiting for a peer"));

  // A third is told why before any upgrade; another address parks as usual.
  EXPECT_TRUE(opening_answer(relay.port(), relay.host_target(3), "127.0.0.2").starts_with("HTTP/1.1 503"));
  EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: too many parked hosts from 127.0.0.2"));
  Peer elsewhere(relay.port(), relay.host_target(3), "127.0.0.3");
  EXPECT_TRUE(relay.log().wait_for("out: relay: host 3 waiting for a peer"));

  // A host of that address that reconnects takes its own place.
  hosts.push_back(std::make_unique<Peer>(relay.port(), relay.host_target(2), "127.0.0.2"));
  // Host 2 parks a second time from the full address, evicting its earlier connection rather than
  // adding one.
  EXPECT_TRUE(relay.log().wait_for("out: relay: host 2 waiting for a peer", 2));
}

// Connections from a trusted proxy count under the client address it names, and IPv6 clients are
// grouped by their /64 prefix; a name sent from any other address is ignored.
TEST(RelayLimitsTest, ATrustedProxysConnectionsCountUnderTheClientsTheyName) {
  RelayLimits limits;
  limits.trusted_proxies = addresses::TrustedProxies::parse("127.0.0.2").value();
  limits.max_handshakes_per_address = 2;
  limits.max_host_connections_per_address = 1;
  RelayUnderTest relay(limits);
  // The proxy's connections, silent so far, are no one client's.
  std::vector<std::unique_ptr<RawConnection>> silent;
  // Three silent proxy connections exceed a handshake share of two, yet later proxy requests are
  // still served, so those connections are not charged to any one client.
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<RawConnection>(relay.port(), "127.0.0.2"));

  Peer first(relay.port(), relay.host_target(1), "127.0.0.2", "192.0.2.1");
  // One IPv4 and one IPv6 client, each named by the proxy, park one host each and so fill their
  // shares.
  Peer second(relay.port(), relay.host_target(2), "127.0.0.2", "2001:db8:1:2::1");
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 2 waiting for a peer"));
  const struct {
    std::uint64_t id;
    const char* source;
    const char* client;
    const char* refusal;
  } refused[] = {
      {3, "127.0.0.2", "192.0.2.1", "192.0.2.1"},
      {3, "127.0.0.2", "2001:db8:1:2::99", "2001:0db8:0001:0002::/64"},
  };
  for (const auto& r : refused) {
    // Peer's constructor throws when the relay refuses the upgrade. The IPv6 row names a different
    // address in the same /64, and the refusal names that prefix, written out in full.
    EXPECT_THROW(Peer(relay.port(), relay.host_target(r.id), r.source, r.client), boost::system::system_error);
    EXPECT_TRUE(relay.log().wait_for(std::string("err: relay: rejected connection: too many parked hosts from ") +
                                     r.refusal));
  }
  // Without a name a request is the proxy's own; from anyone else a name is not taken.
  Peer unnamed(relay.port(), relay.host_target(4), "127.0.0.2");
  // A request from the proxy with no name counts under the proxy's own address, whose share is
  // still free.
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 4 waiting for a peer"));
  EXPECT_THROW(Peer(relay.port(), relay.host_target(5), "127.0.0.2"), boost::system::system_error);
  EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: too many parked hosts from 127.0.0.2"));
  Peer stranger(relay.port(), relay.host_target(6), "127.0.0.3", "192.0.2.7");
  ASSERT_TRUE(relay.log().wait_for("out: relay: host 6 waiting for a peer"));
  // From a non-proxy address the named client is ignored, so a second host from that address is
  // refused under its own address.
  EXPECT_THROW(Peer(relay.port(), relay.host_target(7), "127.0.0.3", "192.0.2.8"), boost::system::system_error);
  EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: too many parked hosts from 127.0.0.3"));
}

// With three refusal lines allowed per second, twelve quick refusals must be split between lines
// shown and summary lines counting the rest, summing to twelve with fewer than twelve shown.
TEST(RelayRejection, RefusalLinesAreRateLimitedWithACountOfThoseLeftOut) {
  RelayLimits limits;
  limits.refusal_lines_per_second = 3;
  RelayUnderTest relay(limits);
  constexpr std::size_t kRefusals = 12;
  for (std::size_t i = 0; i < kRefusals; ++i) {
    EXPECT_TRUE(opening_answer(relay.port(), "/v1/relay?role=x").starts_with("HTTP/1.1 400"));
  }
  const auto told = [&] {
    std::size_t lines = 0;
    std::size_t left_out = 0;
    for (const auto& line : relay.log().lines()) {
      if (line == "err: relay: rejected connection: missing or invalid role") ++lines;
      unsigned long count = 0;
      // Summary lines give the number of refusals left out; sscanf returns 1 only when the line
      // matches and the count was read.
      if (std::sscanf(line.c_str(), "err: relay: %lu more refusals not shown", &count) == 1) left_out += count;
    }
    return std::pair{lines, left_out};
  };
  // Polled because a summary line may be printed only after more time has passed.
  EXPECT_TRUE(test_support::poll_until([&] { return told().first + told().second == kRefusals; }))
      << told().first << " shown, " << told().second << " counted";
  EXPECT_LT(told().first, kRefusals);
}

}  // namespace
}  // namespace harborvale::relay
