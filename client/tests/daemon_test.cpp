// The node daemon, run as a process against the real server.

#include "client_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "fake_http_server.hpp"

namespace harborvale::client_tests {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::MatchesRegex;
using testing::StartsWith;
using server_calls::testing_support::response_bytes;
using server_calls::testing_support::ScriptedServer;
using server_calls::testing_support::send_all;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Splits the captured standard output at each '\n' and drops the newlines, so "a\nb\n" gives {"a",
// "b"}. Text after the last newline is dropped, so "a\nb" gives only {"a"}. A non-zero exit is
// recorded as a test failure, with standard error attached, but the lines are still returned.
std::vector<std::string> out_lines(const Finished& run) {
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(run.out.substr(start, end - start));
  }
  return lines;
}

using DaemonTest = ClientTest;

// The daemon's console is read line by line. Each wait is for the next matching line, so the
// banner, ID, password, registration and health lines are checked in that order.
TEST_F(DaemonTest, KeepsTheNodeOnlineAndSendsProfileChangesNextTurn) {
  start_server();
  if (IsSkipped() || HasFailure()) return;

  Child daemon(HV_CLIENT_BINARY, {"daemon"}, client_env(), temp_.path(), "daemon");
  ASSERT_EQ(daemon.wait_for_line("Harborvale Node daemon", {.next = true, .limit = 10s}),
            "Harborvale Node daemon - server=" + server_->url());
  const auto id_line = daemon.wait_for_line("Seu ID remoto: ", {.next = true, .limit = 5s});
  ASSERT_TRUE(id_line);
  // The ID is everything after the last space of the line, so "Seu ID remoto: 123456789" gives
  // "123456789".
  const std::string id = id_line->substr(id_line->rfind(' ') + 1);
  EXPECT_EQ(daemon.wait_for_line("Senha obrigatoria", {.next = true, .limit = 5s}), "Senha obrigatoria: nao");
  ASSERT_EQ(daemon.wait_for_line("node online", {.next = true, .limit = kNextRegistration}),
            "node online: id=" + id + ", online=true");
  EXPECT_EQ(daemon.wait_for_line("server health", {.next = true, .limit = 5s}), "server health: ok");
  // The console shows where the host is parked; its URL holds no secret.
  const auto parked = daemon.wait_for_line("host agent: connected to relay", {.limit = kNextRegistration});
  ASSERT_TRUE(parked) << daemon.describe();
  // Only the end of the relay URL is checked, so the scheme, host and port in front of it may be
  // anything.
  EXPECT_THAT(*parked, testing::EndsWith(fmt::format("/v1/relay?role=host&remote_id={})", id)));

  // Another node asks about it and connects to it.
  const Environment viewer{{"APPDATA", dir_ + "/viewer"}};
  // substr(15) skips the 15-character prefix "Seu ID remoto: " of the viewer's first output line.
  // The viewer has its own APPDATA folder, so it has its own profile and its own ID.
  const auto viewer_id = out_lines(client({"id"}, viewer)).at(0).substr(15);
  // The target is written with a leading "+" and must still resolve to the same node. The
  // heartbeat must be a positive number with no leading zero.
  EXPECT_THAT(out_lines(client({"status-id", "+" + id}, viewer)),
              ElementsAre("ID: " + id, "Nome: test-node", "Online: sim", "Senha obrigatoria: nao",
                          MatchesRegex("Ultimo heartbeat: [1-9][0-9]*")));
  // A session code is 32 characters drawn from letters, digits, '-' and '_'.
  EXPECT_THAT(out_lines(client({"connect-id", id}, viewer)),
              ElementsAre("Conexao: ok", "Origem: " + viewer_id, "Destino: " + id, "Senha exigida: false",
                          "Mensagem: connection authorized",
                          MatchesRegex("Session code: [-_A-Za-z0-9]{32}")));

  // Changes made by other client processes go out with the next registration.
  ASSERT_EQ(client({"set-display-name", "Renomeado"}).exit_code, 0);
  ASSERT_EQ(client({"set-password", " s3nha "}).exit_code, 0);
  ASSERT_EQ(daemon.wait_for_line("node online", {.next = true, .limit = kNextRegistration}),
            "node online: id=" + id + ", online=true");
  EXPECT_THAT(out_lines(client({"status-id", id}, viewer)),
              ElementsAre("ID: " + id, "Nome: Renomeado", "Online: sim", "Senha obrigatoria: sim",
                          StartsWith("Ultimo heartbeat: ")));
  const auto refused = client({"connect-id", id}, viewer);
  // Without a password the server refuses the connection with 401 and the client passes that text
  // through to standard error.
  EXPECT_EQ(refused.err, "client failed: http 401: password is required\n");
  // The password keeps the spaces it was given.
  EXPECT_EQ(client({"connect-id", id, "s3nha"}, viewer).err, "client failed: http 401: invalid password\n");
  EXPECT_THAT(out_lines(client({"connect-id", id, " s3nha "}, viewer)),
              testing::Contains("Senha exigida: true"));
  // After all the other clients have run, the daemon must still be running.
  EXPECT_FALSE(daemon.exit_code());
}

// The relay admits a host only for a node the server already knows, so a brand-new node must
// register before it connects.
TEST_F(DaemonTest, SharesTheScreenOnlyAfterTheServerHasAnsweredItsRegistration) {
  start_server();
  if (IsSkipped() || HasFailure()) return;
  // A brand-new node: the relay admits it only once the server holds its secret.
  Child daemon(HV_CLIENT_BINARY, {"daemon"}, client_env(), temp_.path(), "daemon");
  const auto id_line = daemon.wait_for_line("Seu ID remoto: ", {.limit = 10s});
  ASSERT_TRUE(id_line) << daemon.describe();
  const std::string id = id_line->substr(id_line->rfind(' ') + 1);
  ASSERT_TRUE(daemon.wait_for_line("host agent: connected to relay", {.limit = 10s})) << daemon.describe();
  EXPECT_TRUE(server_->child().wait_for_line("relay: host " + id + " waiting for a peer", {.limit = 5s}))
      << server_->child().describe();
  const std::string out = daemon.out();
  // Both positions come from the same captured output. The registration line must come before the
  // relay-connected line, which proves the order of these steps.
  const auto registered = out.find("node online: id=" + id);
  ASSERT_NE(registered, std::string::npos) << out;
  EXPECT_LT(registered, out.find("host agent: connected to relay")) << out;
  // A 403 or an ended host session would mean the host reached the relay before its secret was
  // registered.
  EXPECT_EQ(daemon.err().find("HTTP error: 403"), std::string::npos) << daemon.err();
  EXPECT_EQ(daemon.err().find("host agent: session ended"), std::string::npos) << daemon.err();
}

// A relay on 127.0.0.1 that takes one WebSocket connection and keeps the
// opening request it came with.
class RecordingRelay {
 public:
  // Binding to port 0 lets the system choose a free port, and url() reads that port back. The
  // thread accepts one TCP connection into the WebSocket's socket and reads the HTTP upgrade
  // request itself. It keeps a copy of the request, then completes the handshake with it. Any
  // error ends the thread quietly, leaving no recorded request.
  RecordingRelay() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), ws_(io_) {
    thread_ = std::jthread([this] {
      boost::system::error_code ec;
      acceptor_.accept(ws_.next_layer(), ec);
      if (ec) return;
      beast::flat_buffer buffer;
      websocket::request_type request;
      beast::http::read(ws_.next_layer(), buffer, request, ec);
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        request_ = request;
      }
      ws_.accept(request, ec);
    });
  }
  ~RecordingRelay() {
    // Wakes an accept still waiting; the thread then ends.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  }

  std::string url() const { return fmt::format("ws://127.0.0.1:{}/v1/relay", acceptor_.local_endpoint().port()); }
  // Returns a copy taken under the lock. It stays nullopt until an upgrade request has been read.
  std::optional<websocket::request_type> request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  websocket::stream<tcp::socket> ws_;
  std::mutex mutex_;
  std::optional<websocket::request_type> request_;
  // Declared last, the thread is destroyed first, so it is joined after the destructor body has
  // woken accept() and before the socket and io_context it uses are destroyed.
  std::jthread thread_;
};

// The scripted server answers every health check with 200 and refuses every other request with 429
// until `accepting` is set. From then on it stores the node_secret from each registration body.
TEST_F(DaemonTest, SharesOnlyOnceTheServerAcceptsAndThenPresentsItsSecretInAHeaderOnly) {
  // The server refuses registrations until the test lets it accept them.
  std::atomic<bool> accepting = false;
  std::mutex mutex;
  std::string registered_secret;
  ScriptedServer server("127.0.0.1", [&](int fd, const std::string& request) {
    if (request.starts_with("GET /health ")) {
      send_all(fd, response_bytes({200, R"({"status":"ok"})"}));
    } else if (!accepting) {
      send_all(fd, response_bytes({429, R"({"error":"too many requests"})"}));
    } else {
      const auto body = request.substr(request.find("\r\n\r\n") + 4);
      // The search relies on the compact form with no space after the colon. The key text
      // `"node_secret":"` is 15 characters, so the secret starts right after it and runs to the
      // next quote.
      const auto secret_at = body.find(R"("node_secret":")") + 15;
      {
        std::lock_guard lock(mutex);
        registered_secret = body.substr(secret_at, body.find('"', secret_at) - secret_at);
      }
      send_all(fd, response_bytes({200, R"({"remote_id":1,"online":true})"}));
    }
  });
  RecordingRelay relay;
  auto env = client_env();
  // Both the server and the relay are replaced, so every call the daemon makes lands on these two
  // test doubles.
  env["HARBORVALE_SERVER_URL"] = server.url();
  env["HARBORVALE_RELAY_URL"] = relay.url();
  Child daemon(HV_CLIENT_BINARY, {"daemon"}, env, temp_.path(), "daemon");
  const auto id_line = daemon.wait_for_line("Seu ID remoto: ", {.limit = 10s});
  ASSERT_TRUE(id_line) << daemon.describe();
  const std::string id = id_line->substr(id_line->rfind(' ') + 1);

  // Two refused turns: no sharing, and the reason said once.
  for (int turn = 0; turn < 2; ++turn) {
    EXPECT_THAT(daemon.wait_for_line("node registration failed",
                                     {.stream = Stream::Err, .next = true, .limit = kNextRegistration}),
                testing::Optional(std::string("node registration failed: http 429: too many requests")));
  }
  // Each refused turn logs its own failure line, but the "waiting" notice must appear exactly
  // once. The first and last positions of that text must therefore be equal.
  const std::string waiting = "sharing waits for the server: http 429: too many requests\n";
  const auto err = daemon.err();
  EXPECT_NE(err.find(waiting), std::string::npos) << err;
  EXPECT_EQ(err.find(waiting), err.rfind(waiting)) << err;
  EXPECT_EQ(daemon.out().find("host agent"), std::string::npos) << daemon.out();
  // With no recorded upgrade request, the host never tried the relay while it was refused.
  EXPECT_FALSE(relay.request()) << "the host connected before the server accepted it";

  // Accepted: the host parks, its secret in the header and nowhere else.
  accepting = true;
  // Two registration turns are allowed here, because the flag may change while a refused turn is
  // still in progress.
  const auto parked = daemon.wait_for_line("host agent: connected to relay", {.limit = 2 * kNextRegistration});
  ASSERT_TRUE(parked) << daemon.describe();
  EXPECT_EQ(*parked, fmt::format("host agent: connected to relay ({}?role=host&remote_id={})", relay.url(), id));
  const auto request = relay.request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target(), fmt::format("/v1/relay?role=host&remote_id={}", id));
  std::string secret;
  {
    std::lock_guard lock(mutex);
    secret = registered_secret;
  }
  // A secret of 32 bytes in unpadded Base64 is 43 characters. The 20-character floor makes sure a
  // real value was captured, not an empty or cut-short one.
  ASSERT_GE(secret.size(), 20u) << secret;
  // The secret the relay received in its header must match the one the server was sent. The
  // daemon's output must not contain it anywhere.
  EXPECT_EQ((*request)["Harborvale-Node-Secret"], secret);
  EXPECT_EQ(daemon.out().find(secret), std::string::npos);
  EXPECT_EQ(daemon.err().find(secret), std::string::npos);
  EXPECT_EQ(daemon.err().find(waiting), daemon.err().rfind(waiting));
}

// Both ports were free when chosen and nothing listens on them. Every registration and health
// check therefore fails at the transport level, while the daemon keeps running.
TEST_F(DaemonTest, ReportsBothFailuresWhileTheServerIsDownAndEndsOnABadProfile) {
  auto env = client_env();
  env["HARBORVALE_SERVER_URL"] = fmt::format("http://127.0.0.1:{}", test_support::free_port());
  env["HARBORVALE_RELAY_URL"] = fmt::format("ws://127.0.0.1:{}/v1/relay", test_support::free_port());
  Child daemon(HV_CLIENT_BINARY, {"daemon"}, env, temp_.path(), "daemon");

  for (int turn = 0; turn < 2; ++turn) {
    // The first turn is given 10 s, which includes the daemon's start-up. Later turns only have to
    // arrive within one registration interval.
    const auto limit = turn == 0 ? 10s : kNextRegistration;
    EXPECT_THAT(daemon.wait_for_line("node registration failed", {.stream = Stream::Err, .next = true, .limit = limit}),
                testing::Optional(StartsWith("node registration failed: transport error: ")));
    EXPECT_THAT(daemon.wait_for_line("health check failed", {.stream = Stream::Err, .next = true, .limit = 5s}),
                testing::Optional(StartsWith("health check failed: transport error: ")));
    EXPECT_FALSE(daemon.exit_code());
  }
  // No answer, no sharing: the relay would not know this node yet.
  EXPECT_EQ(daemon.out().find("host agent"), std::string::npos) << daemon.out();
  EXPECT_EQ(daemon.err().find("host agent"), std::string::npos) << daemon.err();

  // A profile that can no longer be read ends the daemon at its next turn.
  std::filesystem::remove(profile_file());
  std::filesystem::create_directories(profile_file());
  EXPECT_THAT(daemon.wait_for_line("client failed", {.stream = Stream::Err, .next = true, .limit = kNextRegistration}),
              testing::Optional(StartsWith("client failed: failed to read local profile ")));
  EXPECT_EQ(daemon.wait_exit(), 1);
}

}  // namespace
}  // namespace harborvale::client_tests
