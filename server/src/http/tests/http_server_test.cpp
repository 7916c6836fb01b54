#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/addresses/client_address.hpp"
#include "harborvale/addresses/customer_key.hpp"
#include "harborvale/http/http_server.hpp"

namespace harborvale::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Speaks raw bytes to the server, so the tests see exactly what goes out.
class RawClient {
 public:
  // Connects from `source`, another loopback address when per-address limits matter.
  explicit RawClient(std::uint16_t port, const char* source = "127.0.0.1") : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(net::ip::make_address(source), 0));
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }

  void send(const std::string& bytes) { net::write(socket_, net::buffer(bytes)); }

  // Reads one answer: the head up to the blank line, then Content-Length bytes.
  std::string read_answer() {
    boost::system::error_code ec;
    const std::size_t head_size = net::read_until(socket_, input_, "\r\n\r\n", ec);
    if (ec) return "<" + ec.message() + ">";
    std::string head(net::buffers_begin(input_.data()), net::buffers_begin(input_.data()) + head_size);
    input_.consume(head_size);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    if (input_.size() < length) net::read(socket_, input_, net::transfer_exactly(length - input_.size()));
    std::string body(net::buffers_begin(input_.data()), net::buffers_begin(input_.data()) + length);
    input_.consume(length);
    return head + body;
  }

  // True when the server closed the connection.
  bool closed_by_server() {
    char byte;
    boost::system::error_code ec;
    socket_.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  net::io_context io_;
  tcp::socket socket_;
  net::streambuf input_;
};

std::unique_ptr<HttpServer> start(HttpServerOptions options = {}) {
  auto server = HttpServer::bind("127.0.0.1:0", options);
  if (!server) throw std::runtime_error(server.error());
  return std::move(*server);
}

Answer json(unsigned status, std::string body) { return Answer{status, std::move(body), "application/json"}; }

TEST(HttpServerTest, QueuesRequestsInOrderAndKeepsConnectionsAlive) {
  auto server = start();
  RawClient client(server->port());
  client.send("GET /health?x=1 HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t\r\n\r\n");
  auto first = server->next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method(), "GET");
  EXPECT_EQ(first->target(), "/health?x=1");
  EXPECT_EQ(first->header("authorization"), "Bearer t");
  EXPECT_EQ(first->header("Expect"), std::nullopt);
  EXPECT_EQ(first->read_body().value(), "");
  ASSERT_TRUE(first->respond(json(200, R"({"status":"ok"})")));
  const std::string answer = client.read_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"status\":\"ok\"}")) << answer;
  EXPECT_FALSE(first->respond(json(200, "{}")));

  client.send("POST /v1/control HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
  auto second = server->next_request();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->method(), "POST");
  EXPECT_EQ(second->read_body().value(), "hello");
  ASSERT_TRUE(second->respond(json(404, R"({"error":"route not found"})")));
  EXPECT_TRUE(client.read_answer().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(HttpServerTest, ReadsAnAnnouncedBodyAfterTheInterimAnswerBeforeQueueing) {
  auto server = start();
  RawClient client(server->port());
  client.send("POST /v1/nodes/register HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_TRUE(client.read_answer().starts_with("HTTP/1.1 100 Continue\r\n"));
  client.send("body");
  auto request = server->next_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->read_body().value(), "body");
  ASSERT_TRUE(request->respond(json(200, "{}")));
  EXPECT_TRUE(client.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(HttpServerTest, RefusesOversizedBodiesWithoutReadingThem) {
  HttpServerOptions options;
  options.max_body_bytes = 16;
  auto server = start(options);
  const std::string cases[] = {
      "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n0123456789abcdefg",
      "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 1000000000\r\n\r\n",
  };
  for (const auto& raw : cases) {
    RawClient client(server->port());
    client.send(raw);
    auto request = server->next_request();
    ASSERT_TRUE(request);
    auto body = request->read_body();
    ASSERT_FALSE(body) << raw;
    EXPECT_EQ(body.error().kind, BodyError::Kind::TooLarge);
    ASSERT_TRUE(request->respond(json(413, R"({"error":"request body too large"})")));
    const std::string answer = client.read_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(HttpServerTest, DroppedRequestsGetAnEmpty500) {
  auto server = start();
  RawClient client(server->port());
  client.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  server->next_request().reset();
  const std::string answer = client.read_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("Content-Length: 0\r\n\r\n")) << answer;
}

TEST(HttpServerTest, SilentAndMalformedConnectionsAreClosed) {
  HttpServerOptions options;
  options.io_timeout = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::milliseconds(200);
  auto server = start(options);
  RawClient silent(server->port());
  EXPECT_TRUE(silent.closed_by_server());

  RawClient unfinished_head(server->port());
  unfinished_head.send("GET /health HTTP/1.1\r\nHost: a\r\n");
  EXPECT_TRUE(unfinished_head.closed_by_server());

  // A body still missing at the deadline is answered, then the connection ends.
  RawClient half(server->port());
  half.send("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(half.read_answer().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(half.closed_by_server());

  RawClient garbage(server->port());
  garbage.send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(garbage.read_answer().starts_with("HTTP/1.1 400 Bad Request\r\n"));

  // None of these reached the program; a proper request still does.
  RawClient good(server->port());
  good.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  auto request = server->next_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target(), "/health");
}

TEST(HttpServerTest, AnswersAreWrittenWithoutTheProgramWaitingForThePeer) {
  HttpServerOptions options;
  options.io_timeout = std::chrono::milliseconds(300);
  std::promise<std::string> failure;
  options.on_send_failure = [&failure](std::string_view, std::string_view error) { failure.set_value(std::string(error)); };
  auto server = start(options);
  RawClient never_reads(server->port());
  never_reads.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  auto big = server->next_request();
  ASSERT_TRUE(big);
  // Far more than the socket buffers hold: the write can only finish if the peer reads.
  ASSERT_TRUE(big->respond(json(200, std::string(64 * 1024 * 1024, 'x'))));

  RawClient other(server->port());
  other.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  auto health = server->next_request();
  ASSERT_TRUE(health);
  ASSERT_TRUE(health->respond(json(200, "{}")));
  EXPECT_TRUE(other.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
  // The stalled answer times out and is reported.
  auto reported = failure.get_future();
  ASSERT_EQ(reported.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(reported.get().empty());
}

TEST(HttpServerTest, BufferedBodiesAreCapped) {
  HttpServerOptions options;
  options.max_buffered_body_bytes = 10;
  options.small_body_bytes = 0;
  auto server = start(options);
  const std::string post = "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n12345678";
  auto first = std::make_unique<RawClient>(server->port());
  first->send(post);
  auto first_request = server->next_request();
  ASSERT_TRUE(first_request);

  // Its body does not fit beside the first one, so it waits unread.
  RawClient second(server->port());
  second.send(post);
  auto waiting = std::async(std::launch::async, [&] { return server->next_request(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  ASSERT_TRUE(first_request->respond(json(200, "{}")));
  EXPECT_TRUE(first->read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
  auto second_request = waiting.get();
  ASSERT_TRUE(second_request);
  EXPECT_EQ(second_request->read_body().value(), "12345678");
  ASSERT_TRUE(second_request->respond(json(200, "{}")));
  EXPECT_TRUE(second.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(HttpServerTest, ABodyThatFindsNoRoomInTimeIsToldToComeBack) {
  HttpServerOptions options;
  options.max_buffered_body_bytes = 10;
  options.small_body_bytes = 0;
  options.body_room_wait = std::chrono::milliseconds(300);
  options.body_room_answer = json(503, R"({"error":"no room"})");
  options.body_room_answer.headers.emplace_back("Retry-After", "5");
  auto server = start(options);
  const std::string post = "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n12345678";
  RawClient first(server->port(), "127.0.0.2");
  first.send(post);
  auto held = server->next_request();
  ASSERT_TRUE(held);

  RawClient second(server->port(), "127.0.0.3");
  second.send(post);
  const std::string answer = second.read_answer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"error":"no room"})")) << answer;
  EXPECT_TRUE(second.closed_by_server());
  ASSERT_TRUE(held->respond(json(200, "{}")));
  EXPECT_TRUE(first.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(HttpServerTest, AtTheCapANewcomerTakesAWaitingPlaceButNeverAServedOne) {
  HttpServerOptions options;
  options.max_connections = 3;
  options.crowded_idle_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::seconds(30);
  auto server = start(options);
  const std::string health = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
  // 127.0.0.2 holds two places: one request being served, one connection
  // still sending its head; 127.0.0.3 holds one, idle.
  RawClient served(server->port(), "127.0.0.2");
  served.send(health);
  auto held = server->next_request();
  ASSERT_TRUE(held);
  RawClient slow_head(server->port(), "127.0.0.2");
  slow_head.send("GET /sl");
  RawClient idle(server->port(), "127.0.0.3");
  idle.send(health);
  auto idle_request = server->next_request();
  ASSERT_TRUE(idle_request);
  ASSERT_TRUE(idle_request->respond(json(200, "{}")));
  EXPECT_TRUE(idle.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));

  // A newcomer holding none takes the waiting place of the client holding the most.
  RawClient newcomer(server->port(), "127.0.0.4");
  newcomer.send(health);
  EXPECT_TRUE(slow_head.closed_by_server());
  auto request = server->next_request_for(std::chrono::seconds(5));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->peer_address(), "127.0.0.4");

  // With no place waiting (the idle one is the newest holder's, and each
  // other holds one being served), the next newcomer takes the idle one's.
  RawClient later(server->port(), "127.0.0.5");
  later.send(health);
  EXPECT_TRUE(idle.closed_by_server());
  auto later_request = server->next_request_for(std::chrono::seconds(5));
  ASSERT_TRUE(later_request);
  EXPECT_EQ(later_request->peer_address(), "127.0.0.5");

  // Every place is now being served: the next one waits in the backlog
  // until an answer frees one, and the served are all answered.
  RawClient last(server->port(), "127.0.0.6");
  last.send(health);
  EXPECT_EQ(server->next_request_for(std::chrono::milliseconds(300)).error(), base::RecvError::Timeout);
  ASSERT_TRUE(held->respond(json(200, "{}")));
  EXPECT_TRUE(served.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
  // Once answered, a connection waits for its next request, and its place can be taken.
  auto last_request = server->next_request_for(std::chrono::seconds(5));
  ASSERT_TRUE(last_request);
  EXPECT_EQ(last_request->peer_address(), "127.0.0.6");
  ASSERT_TRUE(request->respond(json(200, "{}")));
  EXPECT_TRUE(newcomer.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
}

// Who sends a request: a connection from the loopback address `source`,
// naming `named` in X-Real-IP when that is not empty.
struct Sender {
  const char* source;
  std::string named = {};
};

constexpr const char* kProxy = "127.0.0.2";

// A POST with a 100-byte body, of which only `body_start` is sent.
std::string post_of_100(const Sender& from, const std::string& body_start, const std::string& more_headers = "") {
  const std::string named = from.named.empty() ? "" : "X-Real-IP: " + from.named + "\r\n";
  return "POST /a HTTP/1.1\r\nHost: a\r\n" + named + more_headers + "Content-Length: 100\r\n\r\n" + body_start;
}

// A connection whose body of 100 bytes holds its room: the interim answer
// comes only once the room is reserved. Only `body_start` of it is sent.
std::unique_ptr<RawClient> holding_room(std::uint16_t port, const Sender& from, const std::string& body_start) {
  auto client = std::make_unique<RawClient>(port, from.source);
  client->send(post_of_100(from, "", "Expect: 100-continue\r\n"));
  const std::string interim = client->read_answer();
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  client->send(body_start);
  return client;
}

// One IPv6 customer's /64s, as many as it counts addresses.
std::vector<Sender> one_customers_slash64s() {
  std::vector<Sender> senders;
  for (std::size_t network = 0; network < addresses::kCustomerShareOfAddresses; ++network) {
    senders.push_back({kProxy, "2001:db8:1:" + std::to_string(network) + "::1"});
  }
  return senders;
}

TEST(HttpServerTest, OneClientsUnfinishedBodiesHoldOnlyItsShareOfRoom) {
  const std::string body(100, 'b');
  // Unfinished bodies take all of one client's room, so its next body waits
  // unread while other clients' are served; once one of them goes, the
  // waiting body gets the room.
  const struct {
    const char* what;
    std::vector<Sender> unfinished;
    Sender waiting;
    std::vector<Sender> served;
    std::set<std::string> served_as;
  } cases[] = {
      {"one address", {{"127.0.0.3"}}, {"127.0.0.3"}, {{"127.0.0.4"}}, {"127.0.0.4"}},
      {"a client a trusted proxy names, not the proxy",
       {{kProxy, "192.0.2.1"}},
       {kProxy, "192.0.2.1"},
       {{kProxy, "192.0.2.2"}},
       {"192.0.2.2"}},
      {"the /64s of one /48, which hold a few addresses' worth together",
       one_customers_slash64s(),
       {kProxy, "2001:db8:1:ff::1"},
       {{kProxy, "2001:db8:2:1::1"}, {kProxy, "192.0.2.1"}},
       {"2001:0db8:0002:0001::/64", "192.0.2.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServerOptions options;
    options.max_body_bytes = 100;
    options.small_body_bytes = 10;
    options.max_buffered_body_bytes_per_address = 100;
    // The proxy's many connections are no one client's.
    options.max_connections_per_address = 2;
    options.trusted_proxies = addresses::TrustedProxies::parse(kProxy).value();
    auto server = start(options);

    std::vector<std::unique_ptr<RawClient>> unfinished;
    for (const auto& sender : c.unfinished) unfinished.push_back(holding_room(server->port(), sender, "b"));
    RawClient waiting(server->port(), c.waiting.source);
    waiting.send(post_of_100(c.waiting, body));
    std::vector<std::unique_ptr<RawClient>> served;
    for (const auto& sender : c.served) {
      served.push_back(std::make_unique<RawClient>(server->port(), sender.source));
      served.back()->send(post_of_100(sender, body));
    }
    std::set<std::string> served_as;
    for (std::size_t i = 0; i < c.served.size(); ++i) {
      auto request = server->next_request_for(std::chrono::seconds(5));
      ASSERT_TRUE(request);
      served_as.insert(request->client_address());
    }
    EXPECT_EQ(served_as, c.served_as);
    EXPECT_EQ(server->next_request_for(std::chrono::milliseconds(300)).error(), base::RecvError::Timeout);

    unfinished.front().reset();
    auto request = server->next_request_for(std::chrono::seconds(5));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->client_address(), addresses::client_address_key(c.waiting.named.empty() ? c.waiting.source
                                                                                               : c.waiting.named));
    EXPECT_EQ(request->read_body().value(), body);
  }
}

TEST(HttpServerTest, ABodyBehindTheRateLosesItsRoomToOneWaitingForIt) {
  HttpServerOptions options;
  options.max_body_bytes = 100;
  options.small_body_bytes = 0;
  options.max_buffered_body_bytes = 1000;
  options.max_buffered_body_bytes_per_address = 100;
  options.min_body_bytes_per_second = 1000;
  options.body_rate_grace = std::chrono::milliseconds(200);
  auto server = start(options);
  const std::string body(100, 'b');

  // A trickling body takes its address's whole share ...
  auto slow = holding_room(server->port(), {"127.0.0.2"}, body.substr(0, 10));
  RawClient same_address(server->port(), "127.0.0.2");
  same_address.send(post_of_100({"127.0.0.2"}, body));

  // ... until it falls behind the rate while a body waits for room: then it
  // is answered and dropped, and the waiting body gets the room.
  EXPECT_TRUE(slow->read_answer().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(slow->closed_by_server());
  auto waiting = server->next_request();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->peer_address(), "127.0.0.2");
  EXPECT_EQ(waiting->read_body().value(), body);
  ASSERT_TRUE(waiting->respond(json(200, "{}")));
}

TEST(HttpServerTest, EachRequestOfATrustedProxyCountsUnderTheClientItNames) {
  HttpServerOptions options;
  options.trusted_proxies = addresses::TrustedProxies::parse(kProxy).value();
  auto server = start(options);
  // In order, on one kept-alive connection per source: a request that names
  // no client, or no address, counts as the proxy, and anyone else's header
  // is ignored.
  const struct {
    Sender sender;
    const char* key;
  } requests[] = {
      {{kProxy, "192.0.2.2"}, "192.0.2.2"},
      {{kProxy, "2001:db8:1:2::5"}, "2001:0db8:0001:0002::/64"},
      {{kProxy}, "127.0.0.2"},
      {{kProxy, "somewhere"}, "127.0.0.2"},
      {{"127.0.0.3", "192.0.2.2"}, "127.0.0.3"},
  };
  std::map<std::string, std::unique_ptr<RawClient>> connections;
  for (const auto& r : requests) {
    SCOPED_TRACE(r.sender.named);
    auto& connection = connections[r.sender.source];
    if (!connection) connection = std::make_unique<RawClient>(server->port(), r.sender.source);
    const std::string named = r.sender.named.empty() ? "" : "X-Real-IP: " + r.sender.named + "\r\n";
    connection->send("GET /b HTTP/1.1\r\nHost: a\r\n" + named + "\r\n");
    auto request = server->next_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->client_address(), r.key);
    EXPECT_EQ(request->peer_address(), r.sender.source);
    ASSERT_TRUE(request->respond(json(200, "{}")));
    connection->read_answer();
  }
}

TEST(HttpServerTest, OneAddressHoldsOnlyItsShareOfConnections) {
  // Each row: `held` connections are open, then one more from `refused` is
  // answered 503 and closed, while one from `served` is let in and served.
  const struct {
    const char* what;
    std::size_t max_connections;
    std::size_t share;
    std::size_t crowded_share;
    std::vector<const char*> held;
    const char* refused;
    const char* served;
  } cases[] = {
      {"its share", kMaxHttpConnections, 2, 16, {"127.0.0.2", "127.0.0.2"}, "127.0.0.2", "127.0.0.3"},
      // Half the connections from one address are not crowded yet; past
      // half, a second one from an address is refused, while an address
      // without one is still let in.
      {"the smaller share once crowded",
       8,
       4,
       1,
       {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"},
       "127.0.0.3",
       "127.0.0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServerOptions options;
    options.max_connections = c.max_connections;
    options.max_connections_per_address = c.share;
    options.max_connections_per_address_crowded = c.crowded_share;
    options.crowded_idle_timeout = std::chrono::seconds(30);
    options.too_many_connections_answer = json(503, R"({"error":"busy"})");
    auto server = start(options);
    // Accepted in the order they connect, so each is counted before the next.
    std::vector<std::unique_ptr<RawClient>> held;
    for (const char* source : c.held) held.push_back(std::make_unique<RawClient>(server->port(), source));

    RawClient beyond(server->port(), c.refused);
    const std::string refused = beyond.read_answer();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
    EXPECT_TRUE(refused.ends_with(R"({"error":"busy"})")) << refused;
    EXPECT_TRUE(beyond.closed_by_server());

    RawClient other(server->port(), c.served);
    other.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
    auto health = server->next_request_for(std::chrono::seconds(5));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->peer_address(), c.served);
  }
}

TEST(HttpServerTest, AHeadHasADeadlineAndItsSlotGoesToTheNextConnection) {
  HttpServerOptions options;
  options.max_connections_per_address = 2;
  options.head_timeout = std::chrono::milliseconds(300);
  auto server = start(options);
  RawClient first(server->port(), "127.0.0.2");
  RawClient second(server->port(), "127.0.0.2");

  // A head sent a byte at a time is cut off at its deadline, long before the
  // request's, and its slot goes to the next connection from that address.
  const std::string head = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
  bool cut_off = false;
  for (std::size_t i = 0; i < head.size() && !cut_off; ++i) {
    try {
      first.send(head.substr(i, 1));
    } catch (const std::exception&) {
      cut_off = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cut_off || first.closed_by_server());
  RawClient next(server->port(), "127.0.0.2");
  next.send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
  auto request = server->next_request_for(std::chrono::seconds(5));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target(), "/next");
}

TEST(HttpServerTest, SmallBodiesNeverWaitForRoomThatLargeOnesHold) {
  HttpServerOptions options;
  options.max_body_bytes = 100;
  options.small_body_bytes = 20;
  options.max_buffered_body_bytes = 200;
  options.max_buffered_body_bytes_per_address = 100;
  auto server = start(options);
  // Two addresses trickle large bodies that fill the budget; a third waits.
  auto first = holding_room(server->port(), {"127.0.0.2"}, "x");
  auto second = holding_room(server->port(), {"127.0.0.3"}, "x");
  RawClient third(server->port(), "127.0.0.4");
  third.send(post_of_100({"127.0.0.4"}, "x"));
  RawClient small(server->port(), "127.0.0.5");
  small.send("POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n" + std::string(20, 's'));
  auto request = server->next_request_for(std::chrono::seconds(5));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target(), "/small");
  EXPECT_EQ(request->read_body().value(), std::string(20, 's'));
}

TEST(HttpServerTest, ALateBodyIsServedWhileTheServerIsUncontended) {
  HttpServerOptions options;
  options.min_body_bytes_per_second = 1000;
  options.body_rate_grace = std::chrono::milliseconds(100);
  auto server = start(options);
  for (std::size_t small_body_bytes : {std::size_t{0}, kSmallBodyBytes}) {
    SCOPED_TRACE(small_body_bytes);
    RawClient late(server->port());
    late.send("POST /late HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n");
    // Far behind the rate, but nobody waits for its room or its slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    late.send("hello");
    auto request = server->next_request_for(std::chrono::seconds(5));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->read_body().value(), "hello");
    ASSERT_TRUE(request->respond(json(200, "{}")));
    EXPECT_TRUE(late.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

TEST(HttpServerTest, BindFailuresCarryTheSocketError) {
  auto first = start();
  const std::string taken = "127.0.0.1:" + std::to_string(first->port());
  auto second = HttpServer::bind(taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:notaport", ":80"}) {
    EXPECT_FALSE(HttpServer::bind(bad)) << bad;
  }
}

}  // namespace
}  // namespace harborvale::http
