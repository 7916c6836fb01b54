// The relay's admission and the limits on password guessing, against the
// real server process: registrations bind node secrets, the connect route
// hands out tickets, and the relay admits by both.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/test_support/own_network.hpp"
#include "server_process.hpp"

namespace harborvale::server_tests {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using test_support::http_request_from;

// Node secrets in their text form: 32 bytes each as unpadded URL-safe Base64.
const std::string kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kOtherSecret = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM";

std::string error_body(const std::string& message) { return R"({"error":")" + message + R"("})"; }

class ServerAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_["HARBORVALE_DB_PATH"] = (dir_.path() / "db" / "nodes.sqlite3").string();
    server_.emplace(dir_.path(), env_);
    port_ = server_->wait_until_serving(http_listening_on_);
    ASSERT_NE(port_, 0);
    relay_port_ = server_->relay_port();
    ASSERT_NE(relay_port_, 0) << server_->standard_output();
  }

  HttpReply post(const std::string& target, const std::string& body) {
    return http_request(port_, "POST", target, body);
  }
  HttpReply register_node(std::uint64_t id, const std::string& secret, const std::string& password_json = "null") {
    return post("/v1/nodes/register", R"({"remote_id":)" + std::to_string(id) + R"(,"require_password":)" +
                                          (password_json == "null" ? "false" : "true") + R"(,"password":)" +
                                          password_json + R"(,"node_secret":")" + secret + R"("})");
  }
  HttpReply connect(std::uint64_t target, const std::string& password_json = "null") {
    return post("/v1/nodes/connect", R"({"source_remote_id":1,"target_remote_id":)" + std::to_string(target) +
                                         R"(,"password":)" + password_json + "}");
  }
  // The session code of a successful connect.
  std::string ticket(std::uint64_t target) {
    const auto reply = connect(target);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const std::string key = R"("session_code":")";
    const auto start = reply.body.find(key) + key.size();
    return reply.body.substr(start, reply.body.find('"', start) - start);
  }

  net::ip::tcp::socket relay_socket() {
    net::ip::tcp::socket socket(io_);
    socket.connect({net::ip::make_address("127.0.0.2"), relay_port_});
    // No wait in these tests may hang the suite.
    const timeval limit{10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
  }

  // The status line the relay answers a valid WebSocket opening request with.
  std::string opening_status(const std::string& target) {
    auto socket = relay_socket();
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    net::write(socket, net::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    // Up to the status line only: an admitted connection stays open.
    net::read_until(socket, net::dynamic_buffer(answer), "\r\n", ec);
    return answer.substr(0, answer.find("\r\n"));
  }

  std::unique_ptr<websocket::stream<net::ip::tcp::socket>> open(const std::string& target) {
    auto ws = std::make_unique<websocket::stream<net::ip::tcp::socket>>(relay_socket());
    ws->handshake("127.0.0.2", target);
    return ws;
  }

  TempDir dir_;
  std::map<std::string, std::optional<std::string>> env_;
  // Where the HTTP half listens, as /proc/net/tcp writes it.
  std::string http_listening_on_ = "0100007F";
  std::optional<ServerProcess> server_;
  std::uint16_t port_ = 0;
  std::uint16_t relay_port_ = 0;
  net::io_context io_;
};

TEST_F(ServerAdmissionTest, RelayAdmitsTheBoundHostAndViewersWithATicketOnly) {
  ASSERT_EQ(register_node(123, kSecret).status, 200u);
  ASSERT_EQ(register_node(124, kOtherSecret).status, 200u);
  const std::string host_base = "/v1/relay?role=host&remote_id=123";
  const std::string forbidden = "HTTP/1.1 403 Forbidden";

  EXPECT_EQ(opening_status(host_base), forbidden);
  EXPECT_EQ(opening_status(host_base + "&node_secret=" + kOtherSecret), forbidden);
  auto host = open(host_base + "&node_secret=" + kSecret);
  ASSERT_TRUE(server_->child().wait_for_line("relay: host 123 waiting for a peer"));
  // A stranger can neither park under the ID nor push the parked host out.
  EXPECT_EQ(opening_status(host_base + "&node_secret=" + kOtherSecret), forbidden);

  const std::string viewer_base = "/v1/relay?role=client&remote_id=123";
  const std::string code = ticket(123);
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(opening_status(viewer_base), forbidden);
  EXPECT_EQ(opening_status(viewer_base + "&session=1-123-1700000000000"), forbidden);
  EXPECT_EQ(opening_status(viewer_base + "&session=" + ticket(124)), forbidden);
  auto viewer = open(viewer_base + "&session=" + code);
  ASSERT_TRUE(server_->child().wait_for_line("relay: pairing client with host 123"));
  EXPECT_EQ(opening_status(viewer_base + "&session=" + code), forbidden);  // used up

  host->binary(true);
  host->write(net::buffer(std::string("from the node")));
  boost::beast::flat_buffer buffer;
  viewer->read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "from the node");

  const std::string console = server_->standard_output() + server_->standard_error();
  EXPECT_NE(console.find("relay: rejected connection: node secret mismatch for host 123"), std::string::npos);
  EXPECT_NE(console.find("relay: rejected connection: no valid session for remote_id 123"), std::string::npos);
  for (const auto& secret : {kSecret, kOtherSecret, code}) EXPECT_EQ(console.find(secret), std::string::npos);
}

// The relay pinging every 4 seconds, with a deadline of 10: room for a
// loaded machine between parking and pairing, which the test does not read.
class ServerRelayKeepaliveTest : public ServerAdmissionTest {
 protected:
  void SetUp() override {
    env_["HARBORVALE_RELAY_PING_SECONDS"] = "4";
    ServerAdmissionTest::SetUp();
  }
};

TEST_F(ServerRelayKeepaliveTest, CredentialsInHeadersAdmitAndAParkedHostThatAnswersNothingIsDropped) {
  ASSERT_EQ(register_node(321, kSecret).status, 200u);
  ASSERT_EQ(register_node(322, kSecret).status, 200u);
  const auto with_header = [](const std::string& name, const std::string& value) {
    return websocket::stream_base::decorator([name, value](websocket::request_type& request) { request.set(name, value); });
  };
  // Nothing secret in either request line.
  auto host = std::make_unique<websocket::stream<net::ip::tcp::socket>>(relay_socket());
  host->set_option(with_header("Harborvale-Node-Secret", kSecret));
  host->handshake("127.0.0.2", "/v1/relay?role=host&remote_id=321");
  ASSERT_TRUE(server_->child().wait_for_line("relay: host 321 waiting for a peer"));
  const std::string code = ticket(321);
  auto viewer = std::make_unique<websocket::stream<net::ip::tcp::socket>>(relay_socket());
  viewer->set_option(with_header("Harborvale-Ticket", code));
  viewer->handshake("127.0.0.2", "/v1/relay?role=client&remote_id=321");
  ASSERT_TRUE(server_->child().wait_for_line("relay: pairing client with host 321"));
  host->binary(true);
  host->write(net::buffer(std::string("through headers")));
  boost::beast::flat_buffer buffer;
  viewer->read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "through headers");

  // A host written by hand, which never answers the relay's Pings.
  auto silent = relay_socket();
  net::write(silent, net::buffer("GET /v1/relay?role=host&remote_id=322 HTTP/1.1\r\nHost: x\r\n"
                                 "Connection: Upgrade\r\nUpgrade: websocket\r\nHarborvale-Node-Secret: " +
                                 kSecret +
                                 "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(server_->child().wait_for_line("relay: host 322 waiting for a peer"));
  std::string received;
  boost::system::error_code ec;
  const auto started = std::chrono::steady_clock::now();
  while (!ec && std::chrono::steady_clock::now() - started < 60s) {
    char bytes[512];
    const auto got = silent.read_some(net::buffer(bytes), ec);
    received.append(bytes, got);
  }
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  EXPECT_TRUE(received.starts_with("HTTP/1.1 101 ")) << received;
  EXPECT_NE(received.find("\x89\x05relay"), std::string::npos) << "no Ping from the relay";
  EXPECT_EQ(opening_status("/v1/relay?role=client&remote_id=322&session=" + ticket(322)), "HTTP/1.1 404 Not Found");

  const std::string console = server_->standard_output() + server_->standard_error();
  for (const auto& secret : {kSecret, code}) EXPECT_EQ(console.find(secret), std::string::npos);
}

// Connects to `target` over keep-alive connections from `source` as fast as
// the server answers, until `stop`, counting the answers.
struct ConnectFlood {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> answers{0};
  std::atomic<std::size_t> refused{0};  // 429 "too many unused tickets", with Retry-After

  void run(const std::string& source, std::uint16_t port, std::uint64_t target) {
    net::io_context io;
    http::request<http::string_body> request{http::verb::post, "/v1/nodes/connect", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = R"({"source_remote_id":1,"target_remote_id":)" + std::to_string(target) + "}";
    request.prepare_payload();
    while (!stop) {
      try {
        net::ip::tcp::socket socket(io);
        socket.open(net::ip::tcp::v4());
        socket.bind({net::ip::make_address(source), 0});
        socket.connect({net::ip::make_address("127.0.0.1"), port});
        const timeval limit{10, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        boost::beast::flat_buffer buffer;
        while (!stop) {
          http::write(socket, request);
          http::response<http::string_body> response;
          http::read(socket, buffer, response);
          ++answers;
          if (response.result_int() == 429 && response.body() == error_body("too many unused tickets") &&
              !response[http::field::retry_after].empty()) {
            ++refused;
          }
          if (!response.keep_alive()) break;
        }
      } catch (const boost::system::system_error&) {
        // The server closed the connection; open another.
      }
    }
  }
};

TEST_F(ServerAdmissionTest, AnHonestTicketPairsFiveSecondsAfterItsConnectDuringAConnectFlood) {
  ASSERT_EQ(register_node(123, kSecret).status, 200u);
  auto host = open("/v1/relay?role=host&remote_id=123&node_secret=" + kSecret);
  ASSERT_TRUE(server_->child().wait_for_line("relay: host 123 waiting for a peer"));

  // 8 addresses, 4 keep-alive connections each, connecting to the open node.
  ConnectFlood flood;
  std::vector<std::jthread> flooders;
  for (int address = 0; address < 8; ++address) {
    for (int connection = 0; connection < 4; ++connection) {
      flooders.emplace_back([&, address] { flood.run("127.0.0." + std::to_string(20 + address), port_, 123); });
    }
  }
  const auto wait_for = [](auto done) {
    // Generous: the machine may be loaded.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return flood.refused > 0; })) << "the flood never reached its bound";

  // The node is still online (it registered well within the window), and an
  // honest viewer at another address connects.
  ASSERT_EQ(register_node(123, kSecret).status, 200u);
  const std::string code = ticket(123);
  const auto connected = std::chrono::steady_clock::now();
  // It opens the relay 5 s later, once the flood has asked for more tickets
  // than the whole store holds (10,000) if the machine allows that well
  // within the ticket's minute.
  const std::size_t before = flood.answers;
  while (std::chrono::steady_clock::now() < connected + 5s ||
         (flood.answers - before <= 10'000 && std::chrono::steady_clock::now() < connected + 40s)) {
    std::this_thread::sleep_for(50ms);
  }
  auto viewer = open("/v1/relay?role=client&remote_id=123&session=" + code);
  EXPECT_TRUE(server_->child().wait_for_line("relay: pairing client with host 123"));
  flood.stop = true;
  flooders.clear();

  host->binary(true);
  host->write(net::buffer(std::string("still the honest viewer's")));
  boost::beast::flat_buffer buffer;
  viewer->read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "still the honest viewer's");
}

// 40 IPv6 /48s of 125 /64s each, on lo in the test's own network namespace,
// and the server listening on IPv6 as well.
class ServerTicketStoreTest : public ServerAdmissionTest {
 protected:
  static constexpr int kCustomers = 40;
  static constexpr int kSubnets = 125;

  void SetUp() override {
    if (auto own = test_support::enter_own_network(); !own) GTEST_SKIP() << own.error();
    for (int customer = 0; customer <= kCustomers; ++customer) {
      const std::string prefix = test_support::random_unique_local_48();
      // The last /48 is an honest viewer's.
      for (int subnet = 0; subnet < (customer < kCustomers ? kSubnets : 1); ++subnet) {
        addresses_.push_back(prefix + ":" + fmt::format("{:x}", subnet) + "::2");
      }
    }
    ASSERT_TRUE(test_support::add_loopback_addresses(addresses_));
    env_["HARBORVALE_SERVER_BIND"] = "[::]:0";
    http_listening_on_ = "00000000000000000000000000000000";
    ServerAdmissionTest::SetUp();
  }

  std::vector<std::string> addresses_;
};

// Asks for `connects` tickets to `target` over one connection from the IPv6
// `source`, counting the answers by status and body.
struct TicketTally {
  std::mutex mutex;
  std::map<std::string, std::size_t> answers;
  std::size_t store_full_without_retry_after = 0;

  void ask(const std::string& source, std::uint16_t port, std::uint64_t target, int connects) {
    try {
      ask_on_one_connection(source, port, target, connects);
    } catch (const boost::system::system_error& error) {
      std::lock_guard lock(mutex);
      ++answers[error.code().message()];
    }
  }

  void ask_on_one_connection(const std::string& source, std::uint16_t port, std::uint64_t target, int connects) {
    net::io_context io;
    net::ip::tcp::socket socket(io, net::ip::tcp::v6());
    socket.bind({net::ip::make_address(source), 0});
    socket.connect({net::ip::make_address("::1"), port});
    const timeval limit{30, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    http::request<http::string_body> request{http::verb::post, "/v1/nodes/connect", 11};
    request.set(http::field::host, "[::1]");
    request.body() = R"({"source_remote_id":1,"target_remote_id":)" + std::to_string(target) + "}";
    request.prepare_payload();
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < connects; ++i) {
      http::write(socket, request);
      http::response<http::string_body> response;
      http::read(socket, buffer, response);
      std::lock_guard lock(mutex);
      const bool ok = response.result_int() == 200;
      ++answers[ok ? "200" : std::to_string(response.result_int()) + " " + response.body()];
      if (!ok && response[http::field::retry_after].empty()) ++store_full_without_retry_after;
    }
  }
};

TEST_F(ServerTicketStoreTest, AFullStoreTakesRoomFromTheCustomerHoldingMostAndAViewerMeetingNoHostKeepsItsTicket) {
  constexpr std::uint64_t kNode = 500;
  ASSERT_EQ(register_node(kNode, kSecret).status, 200u);
  // An office behind one IPv4 address holds three unused tickets, for nodes 501 to 503.
  std::vector<std::string> office;
  for (std::uint64_t id = 501; id <= 503; ++id) {
    ASSERT_EQ(register_node(id, kSecret).status, 200u);
    const auto reply = http_request_from("127.0.0.3", port_, "POST", "/v1/nodes/connect",
                                         R"({"source_remote_id":1,"target_remote_id":)" + std::to_string(id) + "}");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const std::string key = R"("session_code":")";
    const auto start = reply.body.find(key) + key.size();
    office.push_back(reply.body.substr(start, reply.body.find('"', start) - start));
  }

  // Two connects from each /64, fewer than the office holds; 250 from each
  // /48: together more than the store's 10,000 places.
  TicketTally flood;
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> askers;
    constexpr std::size_t kAskers = 16;
    const std::size_t flooders = static_cast<std::size_t>(kCustomers) * kSubnets;
    for (std::size_t asker = 0; asker < kAskers; ++asker) {
      askers.emplace_back([&, asker] {
        for (std::size_t n = asker; n < flooders; n += kAskers) flood.ask(addresses_[n], port_, kNode, 2);
      });
    }
  }
  // The store fills only while the first tickets live their minute.
  if (std::chrono::steady_clock::now() - started > 50s) GTEST_SKIP() << "the flood took longer than a ticket lives";
  // Every refusal is the full store's, with its Retry-After.
  EXPECT_GT(flood.answers["503 " + error_body("ticket store full")], 0u);
  EXPECT_EQ(flood.answers["200"] + flood.answers["503 " + error_body("ticket store full")],
            2u * kCustomers * kSubnets);
  EXPECT_EQ(flood.store_full_without_retry_after, 0u);

  // Honest viewers at another /48 and at another IPv4 address get theirs,
  // from a flooding /48.
  TicketTally honest;
  honest.ask(addresses_.back(), port_, kNode, 1);
  EXPECT_EQ(honest.answers["200"], 1u);
  const auto v4 = http_request_from("127.0.0.4", port_, "POST", "/v1/nodes/connect",
                                    R"({"source_remote_id":1,"target_remote_id":500})");
  EXPECT_EQ(v4.status, 200u) << v4.body;

  // The office's tickets all live their minute. The first meets no host
  // (404) and is kept; then each pairs with the host parked for it.
  const auto viewer = [&](std::size_t i) {
    return "/v1/relay?role=client&remote_id=" + std::to_string(501 + i) + "&session=" + office[i];
  };
  EXPECT_EQ(opening_status(viewer(0)), "HTTP/1.1 404 Not Found");
  std::vector<std::unique_ptr<websocket::stream<net::ip::tcp::socket>>> sessions;
  for (std::size_t i = 0; i < office.size(); ++i) {
    const std::string id = std::to_string(501 + i);
    sessions.push_back(open("/v1/relay?role=host&remote_id=" + id + "&node_secret=" + kSecret));
    ASSERT_TRUE(server_->child().wait_for_line("relay: host " + id + " waiting for a peer"));
    sessions.push_back(open(viewer(i)));
    ASSERT_TRUE(server_->child().wait_for_line("relay: pairing client with host " + id));
  }
  EXPECT_EQ(opening_status(viewer(0)), "HTTP/1.1 403 Forbidden");  // used up now
}

TEST_F(ServerAdmissionTest, ACustomerAddsABoundedNumberOfIdsADayAndARetiredIdStaysWithItsSecret) {
  ASSERT_EQ(register_node(700, kSecret).status, 200u);
  // Stopped, the registry is given what a day of one customer's installs
  // leaves, and an ID whose row made room, bound to the same secret as 700.
  server_.reset();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::string sql = "BEGIN;";
  for (int i = 0; i < 1000; ++i) {
    sql += fmt::format("INSERT INTO nodes (remote_id, display_name, require_password, last_seen_unix_ms, "
                       "first_registered_unix_ms, first_registered_by) VALUES ({}, 'install', 0, {}, {}, "
                       "'127.0.0.5');",
                       100000 + i, now, now - i * 1000);
  }
  sql += "INSERT INTO retired_bindings SELECT 701, node_secret_hash FROM nodes WHERE remote_id = 700; COMMIT;";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "db" / "nodes.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  server_.emplace(dir_.path(), env_);
  port_ = server_->wait_until_serving();
  relay_port_ = server_->relay_port();
  ASSERT_NE(relay_port_, 0);

  const auto register_from = [&](const std::string& source, std::uint64_t id, const std::string& secret) {
    return http_request_from(source, port_, "POST", "/v1/nodes/register",
                             R"({"remote_id":)" + std::to_string(id) +
                                 R"(,"require_password":false,"password":null,"node_secret":")" + secret + R"("})");
  };
  // That customer waits for its oldest of the day to be a day old; its
  // installs register on, and another customer adds its own.
  const auto refused = register_from("127.0.0.5", 800, kOtherSecret);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, error_body("too many new remote ids"));
  // The oldest was added 999 s before the restart.
  EXPECT_LE(std::stoi(refused.retry_after), 86'400 - 999 + 1);
  EXPECT_GE(std::stoi(refused.retry_after), 86'400 - 999 - 600);
  EXPECT_EQ(register_from("127.0.0.5", 100000, kOtherSecret).status, 200u);
  EXPECT_EQ(register_from("127.0.0.6", 800, kOtherSecret).status, 200u);

  // Nobody takes the retired ID but the node bound to it, which parks again.
  const auto taken = register_from("127.0.0.6", 701, kOtherSecret);
  EXPECT_EQ(taken.status, 403u);
  EXPECT_EQ(taken.body, error_body("node secret mismatch"));
  EXPECT_EQ(opening_status("/v1/relay?role=host&remote_id=701&node_secret=" + kOtherSecret), "HTTP/1.1 403 Forbidden");
  ASSERT_EQ(register_from("127.0.0.7", 701, kSecret).status, 200u);
  auto host = open("/v1/relay?role=host&remote_id=701&node_secret=" + kSecret);
  EXPECT_TRUE(server_->child().wait_for_line("relay: host 701 waiting for a peer"));
  // The registry written before keeps every row.
  EXPECT_EQ(register_node(700, kSecret).status, 200u);
}

TEST_F(ServerAdmissionTest, ARowClearedOrDeletedByHandSoonStopsAdmittingItsOldSecret) {
  ASSERT_EQ(register_node(300, kSecret).status, 200u);
  ASSERT_EQ(register_node(301, kSecret).status, 200u);
  const auto host = [](std::uint64_t id, const std::string& secret) {
    return "/v1/relay?role=host&remote_id=" + std::to_string(id) + "&node_secret=" + secret;
  };
  // Both park once, so the relay has their secrets in memory.
  for (const std::uint64_t id : {300, 301}) {
    auto parked = open(host(id, kSecret));
    ASSERT_TRUE(server_->child().wait_for_line("relay: host " + std::to_string(id) + " waiting for a peer"));
  }

  // An operator clears one row's secret and deletes the other.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "db" / "nodes.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE nodes SET node_secret_hash = NULL WHERE remote_id = 300;"
                         "DELETE FROM nodes WHERE remote_id = 301;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  // Generous: the memory lasts seconds.
  const std::string forbidden = "HTTP/1.1 403 Forbidden";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    refused = opening_status(host(300, kSecret)) == forbidden && opening_status(host(301, kSecret)) == forbidden;
    if (!refused) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(refused);

  // The node, with a new profile, binds its new secret and parks.
  ASSERT_EQ(register_node(300, kOtherSecret).status, 200u);
  auto parked = open(host(300, kOtherSecret));
  EXPECT_EQ(opening_status(host(300, kSecret)), forbidden);
}

TEST_F(ServerAdmissionTest, RepeatedWrongNodePasswordsAreAnsweredWith429UntilTheWaitEnds) {
  ASSERT_EQ(register_node(200, kSecret, R"("right")").status, 200u);
  ASSERT_EQ(register_node(201, kOtherSecret, R"("other")").status, 200u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(connect(200, R"("wrong")").body, error_body("invalid password")) << i;

  const auto refused = connect(200, R"("wrong")");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, error_body("too many attempts"));
  EXPECT_EQ(refused.retry_after, "60");
  // Even the right password waits, and so does this address at another target.
  EXPECT_EQ(connect(200, R"("right")").status, 429u);
  EXPECT_EQ(connect(201, R"("other")").status, 429u);
}

TEST_F(ServerAdmissionTest, RepeatedFailedLoginsAreAnsweredWith429UntilTheWaitEnds) {
  ASSERT_EQ(post("/v1/users/register", R"({"email":"ann@example.com","password":"good"})").status, 200u);
  const auto login = [&](const std::string& email, const std::string& password) {
    return post("/v1/control", R"({"owner_user_id":0,"request":{"Login":{"email":")" + email +
                                   R"(","password":")" + password + R"("}}})");
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("ann@example.com", "bad").status, 401u) << i;
  const auto refused = login(" ANN@example.com", "bad");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, error_body("too many attempts"));
  EXPECT_EQ(refused.retry_after, "60");
  EXPECT_EQ(login("ann@example.com", "good").status, 429u);
}

}  // namespace
}  // namespace harborvale::server_tests
