#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  options.on_send_failure = [&failure](std::string_view error) { failure.set_value(std::string(error)); };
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

TEST(HttpServerTest, ConnectionsAndBufferedBodiesAreCapped) {
  HttpServerOptions options;
  options.max_connections = 2;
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
  // Beyond the connection cap: not even accepted yet.
  RawClient third(server->port());
  third.send("GET /third HTTP/1.1\r\nHost: a\r\n\r\n");
  auto waiting = std::async(std::launch::async, [&] { return server->next_request(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  ASSERT_TRUE(first_request->respond(json(200, "{}")));
  EXPECT_TRUE(first->read_answer().starts_with("HTTP/1.1 200 OK\r\n"));
  auto second_request = waiting.get();
  ASSERT_TRUE(second_request);
  EXPECT_EQ(second_request->read_body().value(), "12345678");
  ASSERT_TRUE(second_request->respond(json(200, "{}")));
  EXPECT_TRUE(second.read_answer().starts_with("HTTP/1.1 200 OK\r\n"));

  // The third is served once a connection ends.
  first.reset();
  auto third_request = server->next_request();
  ASSERT_TRUE(third_request);
  EXPECT_EQ(third_request->target(), "/third");
}

TEST(HttpServerTest, SlowBodiesLoseTheirRoomAndOneAddressHoldsOnlyItsShare) {
  HttpServerOptions options;
  options.max_body_bytes = 100;
  options.small_body_bytes = 0;
  options.max_buffered_body_bytes = 1000;
  options.max_buffered_body_bytes_per_address = 100;
  options.min_body_bytes_per_second = 1000;
  options.body_rate_grace = std::chrono::milliseconds(200);
  auto server = start(options);
  const std::string head = "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n";
  const std::string body(100, 'b');

  // A trickling body takes its address's whole share ...
  RawClient slow(server->port(), "127.0.0.2");
  slow.send(head + body.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RawClient same_address(server->port(), "127.0.0.2");
  same_address.send(head + body);
  // ... but not room that another address needs.
  RawClient other_address(server->port(), "127.0.0.3");
  other_address.send(head + body);
  auto first = server->next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peer_address(), "127.0.0.3");
  ASSERT_TRUE(first->respond(json(200, "{}")));

  // Once it falls behind the rate, with a body waiting for room, it is
  // answered and dropped, and the waiting body of its address gets the room.
  EXPECT_TRUE(slow.read_answer().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_TRUE(slow.closed_by_server());
  auto second = server->next_request();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->peer_address(), "127.0.0.2");
  EXPECT_EQ(second->read_body().value(), body);
  ASSERT_TRUE(second->respond(json(200, "{}")));
}

TEST(HttpServerTest, ATrustedProxysRequestsCountUnderTheClientsTheyName) {
  HttpServerOptions options;
  options.max_body_bytes = 100;
  options.small_body_bytes = 10;
  options.max_buffered_body_bytes_per_address = 100;
  // The proxy's three connections are no one client's.
  options.max_connections_per_address = 2;
  options.trusted_proxies = addresses::TrustedProxies::parse("127.0.0.2").value();
  auto server = start(options);
  const auto post = [](const std::string& named, const std::string& body_start) {
    return "POST /a HTTP/1.1\r\nHost: a\r\nX-Real-IP: " + named + "\r\nContent-Length: 100\r\n\r\n" + body_start;
  };
  const std::string body(100, 'b');

  // One client's unfinished body takes that client's whole share, not the proxy's.
  RawClient unfinished(server->port(), "127.0.0.2");
  unfinished.send(post("192.0.2.1", "b"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RawClient same_client(server->port(), "127.0.0.2");
  same_client.send(post("192.0.2.1", body));
  RawClient other_client(server->port(), "127.0.0.2");
  other_client.send(post("192.0.2.2", body));
  auto first = server->next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->client_address(), "192.0.2.2");
  EXPECT_EQ(first->peer_address(), "127.0.0.2");
  ASSERT_TRUE(first->respond(json(200, "{}")));
  EXPECT_EQ(server->next_request_for(std::chrono::milliseconds(300)).error(), base::RecvError::Timeout);

  // Each request of a kept-alive proxy connection names its own client; one
  // that names none, or no address, counts as the proxy.
  other_client.read_answer();
  const struct {
    std::string header;
    const char* key;
  } requests[] = {
      {"X-Real-IP: 2001:db8:1:2::5\r\n", "2001:0db8:0001:0002::/64"},
      {"", "127.0.0.2"},
      {"X-Real-IP: somewhere\r\n", "127.0.0.2"},
  };
  for (const auto& r : requests) {
    other_client.send("GET /b HTTP/1.1\r\nHost: a\r\n" + r.header + "\r\n");
    auto request = server->next_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->client_address(), r.key) << r.header;
    ASSERT_TRUE(request->respond(json(200, "{}")));
    other_client.read_answer();
  }

  // Anyone else's header is ignored.
  RawClient stranger(server->port(), "127.0.0.3");
  stranger.send("GET /c HTTP/1.1\r\nHost: a\r\nX-Real-IP: 192.0.2.2\r\n\r\n");
  auto request = server->next_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->client_address(), "127.0.0.3");
}

TEST(HttpServerTest, OneCustomersSlash64sShareAFewAddressesWorthOfBodyRoom) {
  HttpServerOptions options;
  options.max_body_bytes = 100;
  options.small_body_bytes = 10;
  options.max_buffered_body_bytes_per_address = 100;
  // Behind a proxy, as the clients it names are the only IPv6 ones here.
  options.trusted_proxies = addresses::TrustedProxies::parse("127.0.0.2").value();
  auto server = start(options);
  const auto post = [](const std::string& named, const std::string& body_start) {
    return "POST /a HTTP/1.1\r\nHost: a\r\nX-Real-IP: " + named + "\r\nContent-Length: 100\r\n\r\n" + body_start;
  };
  const std::string body(100, 'b');

  // Unfinished bodies from as many /64s of one /48 as it counts addresses
  // take all of its room ...
  std::vector<std::unique_ptr<RawClient>> unfinished;
  for (std::size_t network = 0; network < addresses::kCustomerShareOfAddresses; ++network) {
    unfinished.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.2"));
    unfinished.back()->send(post("2001:db8:1:" + std::to_string(network) + "::1", "b"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // ... so a further /64 of it waits, while another /48 and IPv4 are served.
  RawClient same_customer(server->port(), "127.0.0.2");
  same_customer.send(post("2001:db8:1:ff::1", body));
  RawClient other_customer(server->port(), "127.0.0.2");
  other_customer.send(post("2001:db8:2:1::1", body));
  RawClient ipv4(server->port(), "127.0.0.2");
  ipv4.send(post("192.0.2.1", body));
  std::set<std::string> served;
  for (int i = 0; i < 2; ++i) {
    auto request = server->next_request_for(std::chrono::seconds(5));
    ASSERT_TRUE(request);
    served.insert(request->client_address());
  }
  EXPECT_EQ(served, (std::set<std::string>{"2001:0db8:0002:0001::/64", "192.0.2.1"}));
  EXPECT_EQ(server->next_request_for(std::chrono::milliseconds(300)).error(), base::RecvError::Timeout);

  // Once one of the customer's bodies goes, the waiting one gets its room.
  unfinished.front().reset();
  auto request = server->next_request_for(std::chrono::seconds(5));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->client_address(), "2001:0db8:0001:00ff::/64");
  EXPECT_EQ(request->read_body().value(), body);
}

TEST(HttpServerTest, SmallBodiesNeverWaitForRoomThatLargeOnesHold) {
  HttpServerOptions options;
  options.max_body_bytes = 100;
  options.small_body_bytes = 20;
  options.max_buffered_body_bytes = 200;
  options.max_buffered_body_bytes_per_address = 100;
  auto server = start(options);
  const std::string large_head = "POST /large HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n";
  // Two addresses trickle large bodies that fill the budget; a third waits.
  std::vector<std::unique_ptr<RawClient>> large;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    large.push_back(std::make_unique<RawClient>(server->port(), source));
    large.back()->send(large_head + "x");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

TEST(HttpServerTest, OneAddressHoldsOnlyItsShareOfConnectionsAndAHeadHasADeadline) {
  HttpServerOptions options;
  options.max_connections_per_address = 2;
  options.head_timeout = std::chrono::milliseconds(300);
  options.too_many_connections_answer = json(503, R"({"error":"busy"})");
  auto server = start(options);
  RawClient first(server->port(), "127.0.0.2");
  RawClient second(server->port(), "127.0.0.2");
  RawClient beyond(server->port(), "127.0.0.2");
  const std::string refused = beyond.read_answer();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with(R"({"error":"busy"})")) << refused;
  EXPECT_TRUE(beyond.closed_by_server());

  // Another address is served meanwhile.
  RawClient other(server->port(), "127.0.0.3");
  other.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  auto health = server->next_request_for(std::chrono::seconds(5));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->peer_address(), "127.0.0.3");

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

TEST(HttpServerTest, OnceCrowdedEachFurtherAddressHoldsOnlyTheSmallerShare) {
  HttpServerOptions options;
  options.max_connections = 8;
  options.max_connections_per_address = 4;
  options.max_connections_per_address_crowded = 1;
  options.crowded_idle_timeout = std::chrono::seconds(30);
  options.too_many_connections_answer = json(503, R"({"error":"busy"})");
  auto server = start(options);
  // Half the connections from one address: not crowded yet.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.3"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Crowded: a second connection from that address is refused, while an
  // address without one is still let in and served.
  RawClient beyond(server->port(), "127.0.0.3");
  EXPECT_TRUE(beyond.read_answer().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  RawClient other(server->port(), "127.0.0.4");
  other.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  auto health = server->next_request_for(std::chrono::seconds(5));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->peer_address(), "127.0.0.4");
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
