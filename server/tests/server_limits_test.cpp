// What a stranger can make the server do, tried against the real process as
// an attacker would: old and misused tokens, floods of new remote IDs and
// accounts from one address, a registry with more bound nodes than any table
// in memory, and who may read the database.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server_process.hpp"

namespace harborvale::server_tests {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using test_support::http_request_from;

const std::string kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kJwtSecret = "one secret for every run";

std::string error_body(const std::string& message) { return R"({"error":")" + message + R"("})"; }

// The value of `key` in a JSON answer that holds it as a string.
std::string text_of(const std::string& body, const std::string& key) {
  const std::string quoted = "\"" + key + "\":\"";
  const auto start = body.find(quoted);
  if (start == std::string::npos) return "";
  const auto from = start + quoted.size();
  return body.substr(from, body.find('"', from) - from);
}

struct Tokens {
  std::string access;
  std::string refresh;
};

// One server at a time in one folder, under one JWT secret, so that a test
// can restart it over the same database.
class ServerLimitsTest : public ::testing::Test {
 protected:
  void start() {
    server_.reset();
    server_.emplace(dir_.path(), test_support::Environment{{"HARBORVALE_DB_PATH", db_path().string()},
                                                           {"HARBORVALE_JWT_SECRET", kJwtSecret}});
    port_ = server_->wait_until_serving();
    ASSERT_NE(port_, 0);
  }
  fs::path db_path() const { return dir_.path() / "db" / "nodes.sqlite3"; }

  HttpReply post(const std::string& target, const std::string& body, const std::string& from = "127.0.0.1",
                 const std::map<std::string, std::string>& headers = {}) {
    return http_request_from(from, port_, "POST", target, body, headers);
  }
  HttpReply register_node(std::uint64_t id, const std::string& from = "127.0.0.1", bool with_password = false) {
    const std::string password = with_password ? R"("require_password":true,"password":"pw")"
                                               : R"("require_password":false)";
    return post("/v1/nodes/register",
                R"({"remote_id":)" + std::to_string(id) + "," + password + R"(,"node_secret":")" + kSecret + R"("})",
                from);
  }
  HttpReply register_user(const std::string& email, const std::string& password = "pw",
                          const std::string& from = "127.0.0.1") {
    return post("/v1/users/register", R"({"email":")" + email + R"(","password":")" + password + R"("})", from);
  }
  HttpReply control(std::uint64_t owner, const std::string& request, const std::string& bearer = "") {
    std::map<std::string, std::string> headers;
    if (!bearer.empty()) headers["Authorization"] = "Bearer " + bearer;
    return post("/v1/control", R"({"owner_user_id":)" + std::to_string(owner) + R"(,"request":)" + request + "}",
                "127.0.0.1", headers);
  }
  Tokens register_and_login(const std::string& email) {
    EXPECT_EQ(register_user(email).status, 200u);
    const auto login = control(0, R"({"Login":{"email":")" + email + R"(","password":"pw"}})");
    EXPECT_EQ(login.status, 200u) << login.body;
    return {text_of(login.body, "access_token"), text_of(login.body, "refresh_token")};
  }
  HttpReply register_device(std::uint64_t owner, const std::string& bearer) {
    return control(owner,
                   R"({"RegisterDevice":{"fingerprint":{"app_version":"0.1.0","architecture":"X86_64",)"
                   R"("cpu_model":"cpu","device_name":"desk","hostname":"h","memory_mb":8192,)"
                   R"("operating_system":"Linux","screen":{"height":1080,"scale_factor_percent":100,"width":1920}}}})",
                   bearer);
  }
  // Creates until refused: about `allowance` succeed first (a generous bound,
  // as the allowance refills while the loop runs), then 429 with `error`.
  void expect_limited(unsigned allowance, const std::function<HttpReply(unsigned)>& create, const std::string& error) {
    unsigned created = 0;
    HttpReply refused;
    while (created < allowance + 10 && (refused = create(created)).status == 200) ++created;
    EXPECT_GE(created, allowance);
    EXPECT_LT(created, allowance + 10);
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body, error_body(error));
    ASSERT_FALSE(refused.retry_after.empty());
    EXPECT_GE(std::stoi(refused.retry_after), 1);
    EXPECT_LE(std::stoi(refused.retry_after), 60);
  }
  HttpReply refresh(const std::string& token) {
    return control(0, R"({"RefreshToken":{"refresh_token":")" + token + R"("}})");
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerLimitsTest, TokensOfAnEarlierRunAreRefusedUnderTheSameSecret) {
  start();
  const Tokens ann = register_and_login("ann@example.com");
  ASSERT_EQ(register_device(1, ann.access).status, 200u);

  start();
  // Bob is user 1 of the new run: Ann's tokens must not act for him.
  const Tokens bob = register_and_login("bob@example.com");
  EXPECT_EQ(register_device(1, ann.access).body, error_body("unauthorized"));
  EXPECT_EQ(refresh(ann.refresh).body, error_body("unauthorized"));
  EXPECT_EQ(register_device(1, bob.access).status, 200u);
  const auto renewed = refresh(bob.refresh);
  EXPECT_EQ(renewed.status, 200u) << renewed.body;
  EXPECT_EQ(register_device(1, text_of(renewed.body, "access_token")).status, 200u);
}

TEST_F(ServerLimitsTest, AccessAndRefreshTokensCannotStandInForEachOther) {
  start();
  const Tokens ann = register_and_login("ann@example.com");
  EXPECT_EQ(register_device(1, ann.refresh).body, error_body("unauthorized"));
  EXPECT_EQ(refresh(ann.access).body, error_body("unauthorized"));
  // A renewed access token renews nothing either.
  const auto renewed = refresh(ann.refresh);
  ASSERT_EQ(renewed.status, 200u) << renewed.body;
  EXPECT_EQ(refresh(text_of(renewed.body, "access_token")).status, 401u);
  EXPECT_EQ(register_device(1, text_of(renewed.body, "access_token")).status, 200u);
}

TEST_F(ServerLimitsTest, NewRemoteIdsAreLimitedPerAddressButReRegistrationNever) {
  start();
  expect_limited(30, [&](unsigned i) { return register_node(1000 + i, "127.0.0.2"); }, "too many new remote ids");

  // Another address still registers, and the flooding one keeps its nodes alive.
  EXPECT_EQ(register_node(5000, "127.0.0.3").status, 200u);
  for (int beat = 0; beat < 50; ++beat) ASSERT_EQ(register_node(1000, "127.0.0.2").status, 200u) << beat;
  EXPECT_EQ(register_node(2000, "127.0.0.2").status, 429u);

  // A registration with a password is handled again once its hash is made:
  // it still counts once, so the address gets its whole allowance.
  expect_limited(30, [&](unsigned i) { return register_node(3000 + i, "127.0.0.7", i < 5); }, "too many new remote ids");
}

TEST_F(ServerLimitsTest, ANewIdFloodFromManyAddressesLeavesOtherNetworksRegistering) {
  start();
  // 40 addresses of one /24 create new remote IDs as fast as they are answered.
  std::atomic<bool> stop{false};
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 40; ++t) {
    flood.emplace_back([&, t] {
      const std::string from = "127.0.0." + std::to_string(10 + t);
      for (std::uint64_t i = 0; !stop.load(); ++i) {
        try {
          const auto status = register_node(1'000'000 + t * 100'000 + i, from).status;
          if (status == 200u) ++created;
          if (status == 429u) ++refused;
        } catch (...) {
        }
      }
    });
  }
  for (int wait = 0; wait < 200 && refused.load() < 100; ++wait) std::this_thread::sleep_for(50ms);
  EXPECT_GE(refused.load(), 100);

  // New nodes from another network register while the flood goes on.
  for (int n = 1; n <= 51; ++n) {
    const auto reply = register_node(5'000'000 + n, "127.0.1." + std::to_string(n));
    EXPECT_EQ(reply.status, 200u) << n << " " << reply.body;
  }
  stop = true;
  for (auto& thread : flood) thread.join();
  // The flood's network had its minute's allowance and what refilled while it ran.
  EXPECT_LT(created.load(), 200);
}

TEST_F(ServerLimitsTest, NodePasswordsAreBoundedBeforeAnyHashing) {
  start();
  ASSERT_EQ(register_node(40, "127.0.0.1", true).status, 200u);
  const std::string huge(1'000'000, 'p');
  const HttpReply replies[] = {
      post("/v1/nodes/register", R"({"remote_id":41,"require_password":true,"password":")" + huge + R"("})"),
      post("/v1/nodes/connect", R"({"source_remote_id":1,"target_remote_id":40,"password":")" + huge + R"("})"),
  };
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, error_body("password too long"));
  }
  const std::string longest(1024, 'p');
  EXPECT_EQ(post("/v1/nodes/register", R"({"remote_id":41,"require_password":true,"password":")" + longest + R"("})")
                .status,
            200u);
}

TEST_F(ServerLimitsTest, ANodeBoundBeforeARestartParksWhateverTheNumberOfBoundNodes) {
  start();
  constexpr std::uint64_t kHonest = 5'000'000;
  ASSERT_EQ(register_node(kHonest).status, 200u);
  server_.reset();

  // More bound rows, all with lower IDs, than any table in memory should hold.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  const char* fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000100) "
      "INSERT INTO nodes (remote_id, display_name, require_password, password_hash, last_seen_unix_ms, "
      "node_secret_hash) SELECT i, '', 0, NULL, 0, zeroblob(32) FROM n";
  ASSERT_EQ(sqlite3_exec(db, fill, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  start();
  const std::uint16_t relay_port = server_->relay_port();
  ASSERT_NE(relay_port, 0);
  net::io_context io;
  const auto open = [&](const std::string& secret) {
    auto ws = std::make_unique<websocket::stream<net::ip::tcp::socket>>(io);
    ws->next_layer().connect({net::ip::make_address("127.0.0.2"), relay_port});
    const timeval limit{10, 0};
    setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws->handshake("127.0.0.2", "/v1/relay?role=host&remote_id=" + std::to_string(kHonest) + "&node_secret=" + secret);
    return ws;
  };
  EXPECT_THROW(open("ZZZZ" + kSecret.substr(4)), boost::system::system_error);
  auto host = open(kSecret);
  EXPECT_TRUE(server_->child().wait_for_line("relay: host 5000000 waiting for a peer"));
}

TEST_F(ServerLimitsTest, AccountInputsAreBoundedBeforeAnyHashing) {
  start();
  const std::string at_example = "@example.com";
  const std::string longest = std::string(254 - at_example.size(), 'a') + at_example;
  EXPECT_EQ(register_user(longest).status, 200u);
  const struct {
    std::string email;
    std::string password;
    std::string error;
  } refused[] = {
      {"a" + longest, "pw", "invalid input: email too long"},
      {std::string(1'000'000, 'a') + at_example, "pw", "invalid input: email too long"},
      {"bob@example.com", std::string(1025, 'p'), "invalid input: password too long"},
  };
  for (const auto& r : refused) {
    const auto reply = register_user(r.email, r.password, "127.0.0.6");
    EXPECT_EQ(reply.status, 400u) << r.error;
    EXPECT_EQ(reply.body, error_body(r.error));
    const auto login = control(0, R"({"Login":{"email":")" + r.email + R"(","password":")" + r.password + R"("}})");
    EXPECT_EQ(login.body, error_body(r.error));
  }

  // New accounts from one address are limited, each counted once although
  // it is handled again once its hash is made; another address goes on.
  expect_limited(
      10, [&](unsigned i) { return register_user("u" + std::to_string(i) + "@example.com", "pw", "127.0.0.4"); },
      "too many new accounts");
  EXPECT_EQ(register_user("carol@example.com", "pw", "127.0.0.5").status, 200u);
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(ServerFiles, TheDatabaseAndTheFoldersMadeForItAreTheOwnersOnly) {
  TempDir dir;
  const fs::path existing = dir.path() / "existing";
  fs::create_directory(existing);
  fs::permissions(existing, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const fs::path db = existing / "made" / "deeper" / "nodes.sqlite3";
  ServerProcess server(dir.path(), {{"HARBORVALE_DB_PATH", db.string()}});
  const auto port = server.wait_until_serving();
  ASSERT_NE(port, 0);
  ASSERT_EQ(http_request(port, "POST", "/v1/nodes/register", R"({"remote_id":9,"require_password":false})").status,
            200u);

  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "made"), 0700u);
  EXPECT_EQ(mode_of(existing / "made" / "deeper"), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode_of(db.string() + suffix), 0600u) << suffix;
  }
}

}  // namespace
}  // namespace harborvale::server_tests
