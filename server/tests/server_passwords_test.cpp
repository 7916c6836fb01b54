// Password work against the real server, played as an attacker would: many
// clients making it hash at once, a handful of addresses looping logins to
// their own accounts, strangers claiming protected nodes that have no secret
// yet, guesses sent together, and wrong guesses from many addresses at one
// target.
// Time appears only as generous bounds.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server_process.hpp"

namespace harborvale::server_tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::http_request_from;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

const std::string kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string kStrangerSecret = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1-f4CBgoM";

std::string error_body(const std::string& message) { return R"({"error":")" + message + R"("})"; }

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

std::string node_body(std::uint64_t id, const std::string& password_json, const std::string& secret = "",
                      const std::string& name = "") {
  std::string body = R"({"remote_id":)" + std::to_string(id) + R"(,"require_password":)" +
                     (password_json == "null" ? "false" : "true") + R"(,"password":)" + password_json;
  if (!secret.empty()) body += R"(,"node_secret":")" + secret + '"';
  if (!name.empty()) body += R"(,"display_name":")" + name + '"';
  return body + "}";
}

std::string connect_body(std::uint64_t target, const std::string& password) {
  return R"({"source_remote_id":1,"target_remote_id":)" + std::to_string(target) + R"(,"password":")" + password +
         R"("})";
}

std::string login_body(const std::string& email, const std::string& password) {
  return R"({"owner_user_id":0,"request":{"Login":{"email":")" + email + R"(","password":")" + password + R"("}}})";
}

std::string register_body(const std::string& email) {
  return R"({"email":")" + email + R"(","password":"correct horse"})";
}

// One keep-alive HTTP connection from a loopback source address, as a client
// that reuses its connection; it connects again when the server closes it.
class KeepAlive {
 public:
  KeepAlive(std::string source, std::uint16_t port) : source_(std::move(source)), port_(port) {}

  HttpReply post(const std::string& target, const std::string& body) {
    if (!stream_) {
      stream_.emplace(io_);
      stream_->socket().open(net::ip::tcp::v4());
      stream_->socket().bind({net::ip::make_address(source_), 0});
      stream_->connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    }
    try {
      stream_->expires_after(30s);
      bhttp::request<bhttp::string_body> request(bhttp::verb::post, target, 11);
      request.set(bhttp::field::host, "127.0.0.1");
      request.keep_alive(true);
      request.body() = body;
      request.prepare_payload();
      bhttp::write(*stream_, request);
      bhttp::response<bhttp::string_body> response;
      bhttp::read(*stream_, buffer_, response);
      if (!response.keep_alive()) stream_.reset();
      return HttpReply{response.result_int(), std::string(response[bhttp::field::content_type]), response.body(),
                       std::string(response[bhttp::field::retry_after])};
    } catch (...) {
      stream_.reset();
      buffer_.clear();
      throw;
    }
  }

 private:
  std::string source_;
  std::uint16_t port_;
  net::io_context io_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

class ServerPasswordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(dir_.path(), test_support::Environment{
                                     {"HARBORVALE_DB_PATH", (dir_.path() / "nodes.sqlite3").string()}});
    port_ = server_->wait_until_serving();
    ASSERT_NE(port_, 0);
  }

  HttpReply post_from(int source, const std::string& target, const std::string& body) {
    return http_request_from(loopback(source), port_, "POST", target, body);
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerPasswordsTest, HealthAndHeartbeatsAreAnsweredWhileManyClientsMakeTheServerHash) {
  ASSERT_EQ(post_from(1, "/v1/nodes/register", node_body(77, R"("pw")", kSecret)).status, 200u);

  // 64 clients, each from an address of its own, register accounts and log in
  // (both an Argon2 run) as fast as they are answered.
  std::atomic<bool> stop{false};
  std::atomic<int> hashed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c) {
    clients.emplace_back([&, c] {
      const std::string me = "client" + std::to_string(c) + "@example.com";
      for (int i = 0; !stop.load(); ++i) {
        try {
          const auto reply = i % 2 == 0 ? post_from(10 + c, "/v1/users/register",
                                                    register_body(std::to_string(i) + me))
                                        : post_from(10 + c, "/v1/control", login_body("0" + me, "correct horse"));
          if (reply.status == 200u) ++hashed;
        } catch (...) {
        }
      }
    });
  }
  // Generous: when the hashing ran on the HTTP thread, each probe waited
  // behind dozens of Argon2 runs, over a second.
  const auto bound = 750ms;
  auto worst = Clock::duration::zero();
  for (int probe = 0; probe < 30; ++probe) {
    const auto start = Clock::now();
    EXPECT_EQ(post_from(2, "/v1/nodes/register", node_body(77, R"("pw")", kSecret)).status, 200u);
    EXPECT_EQ(http_request(port_, "GET", "/health").status, 200u);
    worst = std::max(worst, Clock::now() - start);
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& client : clients) client.join();
  EXPECT_LT(worst, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  EXPECT_GT(hashed.load(), 10);
}

TEST_F(ServerPasswordsTest, OneAddressGetsOnlyItsShareOfPasswordWorkByPlacesAndByRate) {
  ASSERT_EQ(post_from(1, "/v1/users/register", register_body("ann@example.com")).status, 200u);
  // Many logins at once from one address: beyond its places it is told to
  // come back in a moment, while another address still gets its turn.
  const auto first_run = Clock::now();
  std::vector<std::thread> clients;
  std::atomic<int> accepted{0}, busy{0}, other{0};
  std::string busy_reply;
  std::mutex mutex;
  for (int c = 0; c < 40; ++c) {
    clients.emplace_back([&] {
      const auto reply = post_from(3, "/v1/control", login_body("ann@example.com", "correct horse"));
      std::lock_guard lock(mutex);
      if (reply.status == 200u) {
        ++accepted;
      } else if (reply.status == 503u) {
        ++busy;
        busy_reply = reply.body + " Retry-After: " + reply.retry_after;
      } else {
        ++other;
      }
    });
  }
  const auto fresh = post_from(4, "/v1/control", login_body("ann@example.com", "correct horse"));
  for (auto& client : clients) client.join();
  EXPECT_EQ(fresh.status, 200u) << fresh.body;
  EXPECT_GT(busy.load(), 0);
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(busy_reply, error_body("server busy") + " Retry-After: 1");

  // Beyond its rate of Argon2 runs the address waits longer, though every
  // password was right: a burst of runs, and what refilled meanwhile.
  HttpReply reply;
  while (accepted.load() <= 60 &&
         (reply = post_from(3, "/v1/control", login_body("ann@example.com", "correct horse"))).status == 200u) {
    ++accepted;
  }
  // The burst is 10 and 15 a minute refill, so how many refilled depends on
  // how long the machine took.
  const auto refilled = static_cast<int>(15 * std::chrono::duration<double>(Clock::now() - first_run).count() / 60);
  EXPECT_LE(accepted.load(), 12 + refilled);
  EXPECT_EQ(reply.status, 429u);
  EXPECT_EQ(reply.body, error_body("too many password requests"));
  ASSERT_FALSE(reply.retry_after.empty());
  EXPECT_GE(std::stoi(reply.retry_after), 1);
  EXPECT_LE(std::stoi(reply.retry_after), 60);
  EXPECT_EQ(post_from(4, "/v1/control", login_body("ann@example.com", "correct horse")).status, 200u);
}

TEST_F(ServerPasswordsTest, HonestLoginsAndConnectsAreAnsweredWhileAHandfulOfAddressesLoopOnTheirOwnAccounts) {
  constexpr int kAttackers = 12;
  constexpr int kConnectionsEach = 6;
  const auto attacker = [](int a) { return "127.0.4." + std::to_string(a + 1); };
  const auto email = [](int a) { return "loop" + std::to_string(a) + "@example.com"; };
  for (int a = 0; a < kAttackers; ++a) {
    ASSERT_EQ(http_request_from(attacker(a), port_, "POST", "/v1/users/register", register_body(email(a))).status,
              200u);
  }
  ASSERT_EQ(post_from(1, "/v1/nodes/register", node_body(900, R"("pw")", kSecret)).status, 200u);
  const NodeHeartbeat online(port_, loopback(1), node_body(900, R"("pw")", kSecret));
  ASSERT_EQ(http_request_from("127.0.3.200", port_, "POST", "/v1/users/register", register_body("ann@example.com"))
                .status,
            200u);

  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, limited{0};
  std::vector<std::thread> loops;
  for (int a = 0; a < kAttackers; ++a) {
    for (int c = 0; c < kConnectionsEach; ++c) {
      loops.emplace_back([&, a] {
        KeepAlive connection(attacker(a), port_);
        while (!stop.load()) {
          try {
            const auto status = connection.post("/v1/control", login_body(email(a), "correct horse")).status;
            if (status == 200u) ++served;
            if (status == 429u) ++limited;
          } catch (...) {
          }
        }
      });
    }
  }
  // Past the loops' first bursts.
  std::this_thread::sleep_for(2s);

  // Honest users, each from an address of its own, log in and connect.
  int attempts = 0, succeeded = 0;
  for (int h = 1; h <= 20; ++h) {
    const std::string from = "127.0.3." + std::to_string(h);
    const HttpReply replies[] = {
        http_request_from(from, port_, "POST", "/v1/control", login_body("ann@example.com", "correct horse")),
        http_request_from(from, port_, "POST", "/v1/nodes/connect", connect_body(900, "pw")),
    };
    for (const auto& reply : replies) {
      ++attempts;
      if (reply.status == 200u) ++succeeded;
      else ADD_FAILURE() << from << ": " << reply.status << " " << reply.body;
    }
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& loop : loops) loop.join();
  EXPECT_GE(succeeded * 100, attempts * 95) << succeeded << " of " << attempts;
  // The loops were served, within their rate.
  EXPECT_GT(served.load(), kAttackers);
  EXPECT_GT(limited.load(), 0);
}

TEST_F(ServerPasswordsTest, GuessesSentTogetherAtAProtectedRowStopAtTheLimitOnceTheirVerdictsAreIn) {
  // A node as an older client registered it: a password, no secret.
  ASSERT_EQ(post_from(1, "/v1/nodes/register", node_body(700, R"("right")", "", "office")).status, 200u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(post_from(7, "/v1/nodes/register", node_body(700, R"("guess")", kStrangerSecret)).body,
              error_body("current node password required"));
  }
  // Eight at once from the same address, the right password last.
  std::vector<HttpReply> replies(8);
  std::vector<std::thread> guesses;
  for (int i = 0; i < 8; ++i) {
    if (i == 7) std::this_thread::sleep_for(50ms);
    guesses.emplace_back([&, i] {
      replies[i] = post_from(7, "/v1/nodes/register", node_body(700, i == 7 ? R"("right")" : R"("wrong")",
                                                                 kStrangerSecret));
    });
  }
  for (auto& guess : guesses) guess.join();
  int judged = 0, held_by_guess_limit = 0;
  for (const auto& reply : replies) {
    if (reply.status == 403u) {
      ++judged;
      EXPECT_EQ(reply.body, error_body("current node password required"));
    } else {
      EXPECT_EQ(reply.status, 429u) << reply.body;
      if (reply.body == error_body("too many attempts")) ++held_by_guess_limit;
    }
  }
  // Only the fifth guess is judged; the rest wait, whenever they were sent.
  EXPECT_LE(judged, 1);
  EXPECT_GT(held_by_guess_limit, 0);
  EXPECT_EQ(replies[7].status, 429u) << replies[7].body;

  // The real node is not locked out of its row, and binds it.
  EXPECT_EQ(post_from(1, "/v1/nodes/register", node_body(700, R"("right")", kSecret, "office")).status, 200u);
  EXPECT_EQ(post_from(8, "/v1/nodes/register", node_body(700, R"("right")", kStrangerSecret)).body,
            error_body("node secret mismatch"));
}

TEST_F(ServerPasswordsTest, AProtectedNodeWithoutASecretCannotBeTakenOverByAStranger) {
  // A node as an older client registered it: a password, no secret.
  ASSERT_EQ(post_from(1, "/v1/nodes/register", node_body(500, R"("right")", "", "office")).status, 200u);
  const HttpReply refused[] = {
      post_from(5, "/v1/nodes/register", node_body(500, "null", kStrangerSecret, "stranger")),
      post_from(5, "/v1/nodes/register", node_body(500, R"("guess")", kStrangerSecret, "stranger")),
      post_from(5, "/v1/nodes/register", node_body(500, R"("guess")", "", "stranger")),
  };
  for (const auto& reply : refused) {
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, error_body("current node password required"));
  }
  EXPECT_NE(http_request(port_, "GET", "/v1/nodes/status/500").body.find(R"("display_name":"office")"),
            std::string::npos);
  // Proving the password by registering is guessing, limited like connects.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(post_from(5, "/v1/nodes/register", node_body(500, R"("guess")", kStrangerSecret)).status, 403u);
  }
  const auto held = post_from(5, "/v1/nodes/register", node_body(500, R"("right")", kStrangerSecret));
  EXPECT_EQ(held.status, 429u);
  EXPECT_EQ(held.body, error_body("too many attempts"));

  // The real node brings its password and its secret: bound from now on.
  ASSERT_EQ(post_from(1, "/v1/nodes/register", node_body(500, R"("right")", kSecret, "office")).status, 200u);
  const auto late = post_from(5, "/v1/nodes/register", node_body(500, R"("right")", kStrangerSecret, "stranger"));
  EXPECT_EQ(late.status, 403u);
  EXPECT_EQ(late.body, error_body("node secret mismatch"));
  EXPECT_EQ(post_from(6, "/v1/nodes/connect", connect_body(500, "right")).status, 200u);

  // An unprotected row without a secret goes to the first that registers it.
  ASSERT_EQ(post_from(1, "/v1/nodes/register", node_body(501, "null")).status, 200u);
  EXPECT_EQ(post_from(5, "/v1/nodes/register", node_body(501, "null", kStrangerSecret)).status, 200u);
  EXPECT_EQ(post_from(1, "/v1/nodes/register", node_body(501, "null", kSecret)).body,
            error_body("node secret mismatch"));
}

TEST_F(ServerPasswordsTest, WrongGuessesFromManyAddressesNeverLockOutTheRightPasswordFromAFreshOne) {
  ASSERT_EQ(post_from(1, "/v1/nodes/register", node_body(600, R"("right")", kSecret)).status, 200u);
  const NodeHeartbeat online(port_, loopback(1), node_body(600, R"("right")", kSecret));
  ASSERT_EQ(post_from(1, "/v1/users/register", register_body("ann@example.com")).status, 200u);

  const struct {
    const char* what;
    std::string target;
    std::string wrong;
    std::string right;
    int first_source;  // each route's guessers are addresses of their own
  } routes[] = {
      {"node", "/v1/nodes/connect", connect_body(600, "wrong"), connect_body(600, "right"), 20},
      {"login", "/v1/control", login_body("ann@example.com", "wrong"), login_body("ann@example.com", "correct horse"),
       100},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.what);
    // One address guesses until it is told to wait; the right password from
    // it waits too.
    const int guesser = route.first_source;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(post_from(guesser, route.target, route.wrong).status, 401u);
    auto held = post_from(guesser, route.target, route.right);
    EXPECT_EQ(held.status, 429u);
    EXPECT_EQ(held.body, error_body("too many attempts"));
    EXPECT_EQ(held.retry_after, "60");
    // Many addresses guess once each, past the target's ceiling.
    for (int source = guesser + 1; source <= guesser + 20; ++source) {
      EXPECT_EQ(post_from(source, route.target, route.wrong).status, 401u);
    }
    EXPECT_EQ(post_from(guesser + 1, route.target, route.right).status, 429u);
    // The owner, from an address that never failed, gets in.
    const auto owner = post_from(guesser + 50, route.target, route.right);
    EXPECT_EQ(owner.status, 200u) << owner.body;
  }
}

}  // namespace
}  // namespace harborvale::server_tests
