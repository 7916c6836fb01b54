// Password work against the real server, played as an attacker would: many
// clients making it hash at once, a handful of addresses looping logins to
// their own accounts, strangers claiming protected nodes that have no secret
// yet, guesses sent together, and wrong guesses from many addresses at one
// target.
// Time appears only as generous bounds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/addresses/customer_key.hpp"
#include "harborvale/passwords/guess_limits.hpp"
#include "harborvale/passwords/password_queue.hpp"
#include "harborvale/test_support/own_network.hpp"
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
  // password was right: a burst of runs, and what refilled meanwhile. A
  // right password recently verified needs no run, so each run here checks
  // another node's password.
  for (int n = 0; n < 40; ++n) {
    const auto from = fmt::format("127.0.{}.1", 30 + n / 4);
    ASSERT_EQ(http_request_from(from, port_, "POST", "/v1/nodes/register", node_body(7000 + n, R"("pw")")).status,
              200u);
  }
  HttpReply reply;
  int runs = 0;
  for (int n = 0; n < 40; ++n) {
    reply = post_from(3, "/v1/nodes/connect", connect_body(7000 + n, "pw"));
    if (reply.status != 200u) break;
    ++runs;
  }
  // The burst is 10 and 15 a minute refill, so how many refilled depends on
  // how long the machine took.
  const auto refilled = static_cast<int>(15 * std::chrono::duration<double>(Clock::now() - first_run).count() / 60);
  EXPECT_LE(runs, 12 + refilled);
  EXPECT_EQ(reply.status, 429u);
  EXPECT_EQ(reply.body, error_body("too many password requests"));
  ASSERT_FALSE(reply.retry_after.empty());
  EXPECT_GE(std::stoi(reply.retry_after), 1);
  EXPECT_LE(std::stoi(reply.retry_after), 60);
  // Its right password, verified before, still gets it in: no run needed.
  EXPECT_EQ(post_from(3, "/v1/control", login_body("ann@example.com", "correct horse")).status, 200u);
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
  // The loops were served: their right passwords, once verified, need no
  // run, so they cost the password threads a run each, not one per login.
  EXPECT_GT(served.load(), kAttackers) << limited.load();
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

// Clients that post one request over and over, all driven by one thread: a
// looping client sends its next request as soon as the last is answered (a
// refused one after `kRefusedPause`, so that the cheap refusals do not take
// the machine the test shares), on a keep-alive connection it opens again
// whenever the server closes it; a pulsing client sends `requests` at once,
// each on a connection of its own, every `every`.
class Storm {
 public:
  struct Pulse {
    std::chrono::seconds every;
    int requests;
  };

  Storm(std::uint16_t port, std::vector<std::string> sources, std::string target, std::string body,
        std::optional<Pulse> pulse = std::nullopt)
      : port_(port), target_(std::move(target)), body_(std::move(body)), pulse_(pulse), pulse_timer_(io_) {
    for (auto& source : sources) {
      if (pulse_) {
        sources_.push_back(std::move(source));
      } else {
        std::make_shared<Exchange>(*this, std::move(source), true)->connect();
      }
    }
    if (pulse_) fire();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Storm() {
    io_.stop();
    thread_.join();
  }

  // Requests answered 200 so far.
  int served() const { return served_.load(); }

 private:
  static constexpr auto kRefusedPause = 20ms;

  struct Exchange : std::enable_shared_from_this<Exchange> {
    Exchange(Storm& storm, std::string source, bool loop)
        : storm(storm), source(std::move(source)), loop(loop), stream(storm.io_), pause(storm.io_) {}

    void connect() {
      const auto from = net::ip::make_address(source);
      const auto to = net::ip::make_address(from.is_v6() ? "::1" : "127.0.0.1");
      beast::error_code ec;
      stream.socket().open(from.is_v6() ? net::ip::tcp::v6() : net::ip::tcp::v4(), ec);
      if (!ec) stream.socket().bind({from, 0}, ec);
      if (ec) return retry();
      stream.expires_after(60s);
      stream.async_connect(net::ip::tcp::endpoint(to, storm.port_),
                           [self = shared_from_this()](beast::error_code error) {
                             if (error) return self->retry();
                             self->send();
                           });
    }
    void send() {
      request = {bhttp::verb::post, storm.target_, 11};
      request.set(bhttp::field::host, "127.0.0.1");
      request.keep_alive(loop);
      request.body() = storm.body_;
      request.prepare_payload();
      response = {};
      stream.expires_after(60s);
      bhttp::async_write(stream, request, [self = shared_from_this()](beast::error_code error, std::size_t) {
        if (error) return self->retry();
        bhttp::async_read(self->stream, self->buffer, self->response,
                          [self](beast::error_code read_error, std::size_t) { self->answered(read_error); });
      });
    }
    void answered(beast::error_code error) {
      if (error) return retry();
      const bool ok = response.result_int() == 200;
      if (ok) ++storm.served_;
      if (!loop) return;
      if (!response.keep_alive()) return retry();
      if (ok) return send();
      pause.expires_after(kRefusedPause);
      pause.async_wait([self = shared_from_this()](beast::error_code) { self->send(); });
    }
    // A looping client starts again on a new connection a moment later.
    void retry() {
      if (!loop) return;
      auto next = std::make_shared<Exchange>(storm, source, true);
      next->pause.expires_after(100ms);
      next->pause.async_wait([next](beast::error_code) { next->connect(); });
    }

    Storm& storm;
    std::string source;
    bool loop;
    beast::tcp_stream stream;
    net::steady_timer pause;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::response<bhttp::string_body> response;
  };

  void fire() {
    for (const auto& source : sources_) {
      for (int i = 0; i < pulse_->requests; ++i) std::make_shared<Exchange>(*this, source, false)->connect();
    }
    pulse_timer_.expires_after(pulse_->every);
    pulse_timer_.async_wait([this](beast::error_code error) {
      if (!error) fire();
    });
  }

  net::io_context io_;
  std::uint16_t port_;
  std::string target_;
  std::string body_;
  std::optional<Pulse> pulse_;
  std::vector<std::string> sources_;
  net::steady_timer pulse_timer_;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Lets this process hold the storm's sockets.
void raise_descriptor_limit() {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);
}

// Re-registers nodes every 10 s, as their daemons do, from `source`, on a
// few threads; counts each node's first 200 since it started.
class OfficeHeartbeats {
 public:
  OfficeHeartbeats(std::uint16_t port, std::string source, std::vector<std::string> bodies, int threads = 4)
      : bodies_(std::move(bodies)), answered_(bodies_.size()) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, source, t, threads] {
        while (!stop_.load()) {
          const auto round = Clock::now();
          for (std::size_t n = static_cast<std::size_t>(t); n < bodies_.size() && !stop_.load();
               n += static_cast<std::size_t>(threads)) {
            try {
              if (http_request_from(source, port, "POST", "/v1/nodes/register", bodies_[n]).status == 200u) {
                answered_[n] = true;
              }
            } catch (...) {
            }
          }
          while (!stop_.load() && Clock::now() < round + 10s) std::this_thread::sleep_for(50ms);
        }
      });
    }
  }
  ~OfficeHeartbeats() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  std::size_t online() const {
    return static_cast<std::size_t>(std::count_if(answered_.begin(), answered_.end(), [](const auto& a) { return a.load(); }));
  }

 private:
  std::vector<std::string> bodies_;
  std::vector<std::atomic<bool>> answered_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Honest people at another address each: every `pace`, a login and a connect
// to `node` with the right password, each timed.
struct HonestTally {
  int attempts = 0;
  int succeeded = 0;
  Clock::duration slowest{};
  std::vector<Clock::duration> answered_in;  // of those that succeeded
  std::vector<std::string> failures;
};

HonestTally honest_people(std::uint16_t port, const std::vector<std::string>& sources, std::uint64_t node,
                          const std::string& email, std::chrono::seconds length, std::chrono::seconds pace) {
  HonestTally tally;
  std::mutex mutex;
  std::vector<std::thread> people;
  const auto end = Clock::now() + length;
  for (const auto& source : sources) {
    people.emplace_back([&, source] {
      while (Clock::now() < end) {
        const auto round = Clock::now();
        for (const bool login : {true, false}) {
          const auto start = Clock::now();
          HttpReply reply;
          try {
            reply = login ? http_request_from(source, port, "POST", "/v1/control", login_body(email, "correct horse"))
                          : http_request_from(source, port, "POST", "/v1/nodes/connect", connect_body(node, "pw"));
          } catch (const std::exception& e) {
            reply.body = e.what();
          }
          const auto took = Clock::now() - start;
          std::lock_guard lock(mutex);
          ++tally.attempts;
          tally.slowest = std::max(tally.slowest, took);
          if (reply.status == 200u) {
            ++tally.succeeded;
            tally.answered_in.push_back(took);
          } else {
            tally.failures.push_back(source + (login ? " login: " : " connect: ") + std::to_string(reply.status) +
                                     " " + reply.body);
          }
        }
        std::this_thread::sleep_until(round + pace);
      }
    });
  }
  for (auto& person : people) person.join();
  return tally;
}

// At least 95 % served, each within a generous 10 s.
void expect_honest_served(const HonestTally& tally) {
  EXPECT_GE(tally.succeeded * 100, tally.attempts * 95) << tally.succeeded << " of " << tally.attempts;
  EXPECT_LT(tally.slowest, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(tally.slowest).count()
                                << " ms";
  for (const auto& failure : tally.failures) ADD_FAILURE() << failure;
}

// Addresses added to lo in the test's own network namespace, so that they
// go with it however it ends: the first `count` /64s of one random
// unique-local /48, one address each. Empty when that could not be done
// (it takes root), with the reason.
class Slash48 {
 public:
  explicit Slash48(int count) {
    if (auto own = test_support::enter_own_network(); !own) {
      why_ = own.error();
      return;
    }
    const std::string network = test_support::random_unique_local_48();
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) addresses.push_back(fmt::format("{}:{:x}::2", network, i));
    if (auto added = test_support::add_loopback_addresses(addresses); !added) {
      why_ = added.error();
      return;
    }
    added_ = std::move(addresses);
  }
  const std::vector<std::string>& addresses() const { return added_; }
  const std::string& why_empty() const { return why_; }

 private:
  std::vector<std::string> added_;
  std::string why_;
};

enum class StormKind { Loop, Pulse, OneSlash48 };
struct StormCase {
  const char* name;
  StormKind kind;
  int addresses;
};

class ServerPasswordStormTest : public ::testing::TestWithParam<StormCase> {};

// While many addresses (or one /48) press on the password threads, honest
// people elsewhere get their logins and connects at a person's pace.
TEST_P(ServerPasswordStormTest, HonestLoginsAndConnectsAreServedInTurn) {
  const StormCase& storm_case = GetParam();
  raise_descriptor_limit();
  std::optional<Slash48> slash48;
  if (storm_case.kind == StormKind::OneSlash48) {
    slash48.emplace(storm_case.addresses);
    if (slash48->addresses().empty()) GTEST_SKIP() << slash48->why_empty();
  }
  TempDir dir;
  test_support::Environment env{{"HARBORVALE_DB_PATH", (dir.path() / "nodes.sqlite3").string()}};
  if (slash48) env["HARBORVALE_SERVER_BIND"] = "[::]:0";
  ServerProcess server(dir.path(), env);
  const std::uint16_t port = server.wait_until_serving(slash48 ? "00000000000000000000000000000000" : "0100007F");
  ASSERT_NE(port, 0);

  constexpr std::uint64_t kNode = 900;
  const std::string heartbeat = node_body(kNode, R"("pw")", kSecret);
  ASSERT_EQ(http_request_from("127.0.0.1", port, "POST", "/v1/nodes/register", heartbeat).status, 200u);
  NodeHeartbeat node(port, "127.0.0.1", heartbeat);
  ASSERT_EQ(http_request_from("127.0.3.200", port, "POST", "/v1/users/register", register_body("ann@example.com"))
                .status,
            200u);
  ASSERT_EQ(http_request_from("127.0.4.200", port, "POST", "/v1/users/register", register_body("storm@example.com"))
                .status,
            200u);

  std::vector<std::string> sources;
  if (slash48) {
    sources = slash48->addresses();
  } else {
    for (int a = 0; a < storm_case.addresses; ++a) sources.push_back(fmt::format("127.0.{}.{}", 5 + a / 200, 1 + a % 200));
  }
  const std::string login = login_body("storm@example.com", "correct horse");
  std::optional<Storm::Pulse> pulse;
  if (storm_case.kind == StormKind::Pulse) pulse = Storm::Pulse{20s, 10};
  Storm storm(port, sources, "/v1/control", login, pulse);
  // Past the storm's first burst.
  std::this_thread::sleep_for(1s);

  std::vector<std::string> people;
  for (int h = 1; h <= 6; ++h) people.push_back("127.0.3." + std::to_string(h));
  if (slash48) people.push_back("::1");  // another /48
  // Each person within its own address's allowance of runs.
  const auto tally = honest_people(port, people, kNode, "ann@example.com", 30s, 10s);
  expect_honest_served(tally);

  // The storm's right password, once verified, needs no run: it is served
  // without spending the password threads (the /48's allowance of runs is
  // shown where each run is a guess, by ServerSlash48Guesses).
  EXPECT_GT(storm.served(), 0);
}

INSTANTIATE_TEST_SUITE_P(Storms, ServerPasswordStormTest,
                         ::testing::Values(StormCase{"AddressesLoop", StormKind::Loop, 240},
                                           StormCase{"AddressesPulseTheirBursts", StormKind::Pulse, 64},
                                           StormCase{"Slash64sOfOneSlash48Loop", StormKind::OneSlash48, 160}),
                         [](const auto& info) { return std::string(info.param.name); });

// Storms of many addresses that each ask only now and then, as people do,
// all driven by one thread: 300 addresses each logging in once and pausing
// 2.2 s; 100 logins in flight over 4,000 rotating addresses; 300 fresh
// addresses at once, then 60 more a second. Each request is a connection of
// its own from 127.{net}.x.y; `body_of` gives the n-th request's body.
enum class Arrivals { OnceThenPause, RotatingInFlight, FreshEverySecond };

class ArrivalStorm {
 public:
  ArrivalStorm(std::uint16_t port, Arrivals kind, int net, std::string target,
               std::function<std::string(std::size_t)> body_of)
      : port_(port), net_(net), target_(std::move(target)), body_of_(std::move(body_of)), timer_(io_) {
    switch (kind) {
      case Arrivals::OnceThenPause:
        for (std::size_t a = 0; a < 300; ++a) once_then_pause(a);
        break;
      case Arrivals::RotatingInFlight:
        for (int slot = 0; slot < 100; ++slot) rotate();
        break;
      case Arrivals::FreshEverySecond:
        for (int a = 0; a < 300; ++a) ask(next_++, [] {});
        fresh_every_second();
        break;
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ArrivalStorm() {
    io_.stop();
    thread_.join();
  }
  // Answers so far, by status (0: no answer).
  std::map<unsigned, int> answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  std::string source(std::size_t n) const { return fmt::format("127.{}.{}.{}", net_, n / 250, 1 + n % 250); }

  void once_then_pause(std::size_t a) {
    ask(a, [this, a] {
      auto pause = std::make_shared<net::steady_timer>(io_, 2200ms);
      pause->async_wait([this, a, pause](beast::error_code) { once_then_pause(a); });
    });
  }
  // The next address's request as soon as the last is answered, after a
  // moment, so that cheap answers do not take the machine the test shares.
  void rotate() {
    ask(next_++ % 4000, [this] {
      auto pause = std::make_shared<net::steady_timer>(io_, 20ms);
      pause->async_wait([this, pause](beast::error_code) { rotate(); });
    });
  }
  void fresh_every_second() {
    for (int i = 0; i < 6; ++i) ask(next_++, [] {});
    timer_.expires_after(100ms);
    timer_.async_wait([this](beast::error_code error) {
      if (!error) fresh_every_second();
    });
  }

  // One request from source(n) on a connection of its own; `then` once it
  // is answered or has failed.
  void ask(std::size_t n, std::function<void()> then) {
    struct Exchange {
      beast::tcp_stream stream;
      beast::flat_buffer buffer;
      bhttp::request<bhttp::string_body> request;
      bhttp::response<bhttp::string_body> response;
    };
    auto exchange = std::make_shared<Exchange>(Exchange{beast::tcp_stream(io_), {}, {}, {}});
    const auto done = [this, exchange, then](unsigned status) {
      {
        std::lock_guard lock(mutex_);
        ++answered_[status];
      }
      then();
    };
    beast::error_code ec;
    exchange->stream.socket().open(net::ip::tcp::v4(), ec);
    if (!ec) exchange->stream.socket().bind({net::ip::make_address(source(n)), 0}, ec);
    if (ec) return net::post(io_, [done] { done(0); });
    exchange->request = {bhttp::verb::post, target_, 11};
    exchange->request.set(bhttp::field::host, "127.0.0.1");
    exchange->request.body() = body_of_(n);
    exchange->request.prepare_payload();
    exchange->stream.expires_after(60s);
    exchange->stream.async_connect(
        net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), [exchange, done](beast::error_code error) {
          if (error) return done(0);
          bhttp::async_write(exchange->stream, exchange->request,
                             [exchange, done](beast::error_code write_error, std::size_t) {
                               if (write_error) return done(0);
                               bhttp::async_read(exchange->stream, exchange->buffer, exchange->response,
                                                 [exchange, done](beast::error_code read_error, std::size_t) {
                                                   done(read_error ? 0 : exchange->response.result_int());
                                                 });
                             });
        });
  }

  net::io_context io_;
  std::uint16_t port_;
  int net_;
  std::string target_;
  std::function<std::string(std::size_t)> body_of_;
  net::steady_timer timer_;
  std::size_t next_ = 0;
  std::mutex mutex_;
  std::map<unsigned, int> answered_;
  std::thread thread_;
};

std::string describe(const std::map<unsigned, int>& answered) {
  std::string text;
  for (const auto& [status, count] : answered) text += fmt::format(" {} x {};", count, status);
  return text;
}

// People log in and connect at a person's pace: 95 % served within 20 s, and
// none as late as a person starved behind a storm waited (47 s when this was
// found). A person waits behind what arrived before them, up to a storm's
// first 300 requests, so on a machine slower than that (the sanitizers, a
// loaded CI runner) both bounds grow to that many runs as the machine at hand
// takes them.
void expect_people_served(const HonestTally& tally, Clock::duration one_run) {
  const Clock::duration allowance = std::max<Clock::duration>(20s, 300 * one_run);
  const auto within = std::count_if(tally.answered_in.begin(), tally.answered_in.end(),
                                    [&](Clock::duration took) { return took < allowance; });
  EXPECT_GE(within * 100, tally.attempts * 95)
      << within << " of " << tally.attempts << " within "
      << std::chrono::duration_cast<std::chrono::milliseconds>(allowance).count() << " ms";
  EXPECT_LT(tally.slowest, 2 * allowance)
      << std::chrono::duration_cast<std::chrono::milliseconds>(tally.slowest).count() << " ms";
  for (const auto& failure : tally.failures) ADD_FAILURE() << failure;
}

struct StarvingCase {
  const char* name;
  bool spread;  // over 300 accounts, else all at one
};

class ServerStarvingStormTest : public ::testing::TestWithParam<StarvingCase> {};

// The three storms in turn, each while six people at addresses of their own
// log in and connect every 5 s: every storm logs in with the right password,
// so a storm at an account costs that account's run once, not once per
// request; and people are served in turn with the storm's newcomers.
TEST_P(ServerStarvingStormTest, PeopleLogInAndConnectWhileManyAddressesEachAskNowAndThen) {
  const bool spread = GetParam().spread;
  raise_descriptor_limit();
  TempDir dir;
  ServerProcess server(dir.path(), {{"HARBORVALE_DB_PATH", (dir.path() / "nodes.sqlite3").string()}});
  const std::uint16_t port = server.wait_until_serving();
  ASSERT_NE(port, 0);
  constexpr std::uint64_t kNode = 900;
  const std::string heartbeat = node_body(kNode, R"("pw")", kSecret);
  ASSERT_EQ(http_request_from("127.0.0.1", port, "POST", "/v1/nodes/register", heartbeat).status, 200u);
  NodeHeartbeat node(port, "127.0.0.1", heartbeat);
  // Accounts, each made from a /24 of its own (new accounts are limited per network).
  const int accounts = spread ? 300 : 1;
  const auto account = [spread](std::size_t n) {
    return spread ? fmt::format("crowd{}@example.com", n % 300) : std::string("crowd@example.com");
  };
  std::vector<std::thread> makers;
  std::atomic<int> made{0};
  for (int t = 0; t < 10; ++t) {
    makers.emplace_back([&, t] {
      for (int a = t; a < accounts; a += 10) {
        const auto from = fmt::format("127.{}.{}.1", 40 + a / 250, a % 250);
        if (http_request_from(from, port, "POST", "/v1/users/register", register_body(account(a))).status == 200u) {
          ++made;
        }
      }
    });
  }
  for (auto& maker : makers) maker.join();
  ASSERT_EQ(made.load(), accounts);
  ASSERT_EQ(http_request_from("127.0.3.200", port, "POST", "/v1/users/register", register_body("ann@example.com"))
                .status,
            200u);
  // How long one password run takes on this machine, with nothing else asking.
  const auto before_run = Clock::now();
  ASSERT_EQ(http_request_from("127.0.3.201", port, "POST", "/v1/control", login_body("ann@example.com", "wrong"))
                .status,
            401u);
  const auto one_run = Clock::now() - before_run;

  const struct {
    const char* name;
    Arrivals kind;
  } storms[] = {{"300 addresses log in once and pause", Arrivals::OnceThenPause},
                {"100 in flight over 4,000 addresses", Arrivals::RotatingInFlight},
                {"300 fresh, then 60 a second", Arrivals::FreshEverySecond}};
  int net = 50;
  for (const auto& storm_case : storms) {
    SCOPED_TRACE(storm_case.name);
    ArrivalStorm storm(port, storm_case.kind, net++, "/v1/control",
                       [&](std::size_t n) { return login_body(account(n), "correct horse"); });
    std::this_thread::sleep_for(1s);
    std::vector<std::string> people;
    for (int h = 1; h <= 6; ++h) people.push_back(fmt::format("127.{}.3.{}", net, h));
    const auto tally = honest_people(port, people, kNode, "ann@example.com", 15s, 5s);
    expect_people_served(tally, one_run);
    const auto answered = storm.answered();
    EXPECT_GT(answered.count(200u) ? answered.at(200u) : 0, 0) << describe(answered);
  }
}

INSTANTIATE_TEST_SUITE_P(Storms, ServerStarvingStormTest,
                         ::testing::Values(StarvingCase{"AtOneAccount", false},
                                           StarvingCase{"SpreadOver300Accounts", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Wrong passwords from thousands of rotating addresses at a person's own
// account: the storm's runs at the account are bounded, and the person, who
// logged in before, keeps logging in with the right password.
TEST(ServerWrongPasswordStorm, APersonKeepsLoggingInWhileThousandsOfAddressesGuessAtTheirAccount) {
  raise_descriptor_limit();
  TempDir dir;
  ServerProcess server(dir.path(), {{"HARBORVALE_DB_PATH", (dir.path() / "nodes.sqlite3").string()}});
  const std::uint16_t port = server.wait_until_serving();
  ASSERT_NE(port, 0);
  constexpr std::uint64_t kNode = 901;
  const std::string heartbeat = node_body(kNode, R"("pw")", kSecret);
  ASSERT_EQ(http_request_from("127.0.0.1", port, "POST", "/v1/nodes/register", heartbeat).status, 200u);
  NodeHeartbeat node(port, "127.0.0.1", heartbeat);
  ASSERT_EQ(http_request_from("127.0.3.200", port, "POST", "/v1/users/register", register_body("ann@example.com"))
                .status,
            200u);
  const std::string person = "127.0.3.1";
  ASSERT_EQ(http_request_from(person, port, "POST", "/v1/control", login_body("ann@example.com", "correct horse"))
                .status,
            200u);

  const auto start = Clock::now();
  std::map<unsigned, int> answered;
  {
    ArrivalStorm storm(port, Arrivals::RotatingInFlight, 60, "/v1/control",
                       [](std::size_t) { return login_body("ann@example.com", "wrong"); });
    const auto tally = honest_people(port, {person}, kNode, "ann@example.com", 20s, 5s);
    EXPECT_EQ(tally.succeeded, tally.attempts);
    for (const auto& failure : tally.failures) ADD_FAILURE() << failure;
    answered = storm.answered();
  }
  // Verdicts at the account: its burst, then its rate, whatever the number
  // of addresses (each fresh address gets one guess past the guess limits).
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  const int allowed = static_cast<int>(passwords::kPasswordRunBurstPerTarget) +
                      static_cast<int>(passwords::kPasswordRunsPerTargetPerMinute) * static_cast<int>(seconds + 2) / 60;
  EXPECT_LE(answered[401u], allowed) << describe(answered);
  EXPECT_GT(answered[429u], 0) << describe(answered);
  // The refusal names the account and says when to ask again.
  const auto refused = http_request_from("127.0.9.9", port, "POST", "/v1/control",
                                         login_body("ann@example.com", "another guess"));
  if (refused.status == 429u) {
    EXPECT_EQ(refused.body, error_body("too many password requests for this account"));
    EXPECT_FALSE(refused.retry_after.empty());
  }
}

// IPv6 addresses on lo for as long as this lives: the first `count` /64s of
// the fixed /48 kTestSlash48, one address each, added in one batch. One
// holder at a time (a lock file), which first clears what a crashed run left
// behind. Adding them takes root.
class LockedSlash48 {
 public:
  static constexpr const char* kTestSlash48 = "fd5a:7e57:48";

  explicit LockedSlash48(int count) {
    lock_ = ::open("/tmp/harborvale-test-slash48.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return;
    clear();
    std::ofstream batch(batch_path_);
    for (int i = 0; i < count; ++i) {
      const std::string address = fmt::format("{}:{:x}::2", kTestSlash48, i);
      batch << "address add " << address << "/128 dev lo nodad\n";
      addresses_.push_back(address);
    }
    batch.close();
    if (!test_support::run_tool("ip", {"-6", "-batch", batch_path_.string()}, {}, 120s)) {
      clear();
      addresses_.clear();
    }
  }
  ~LockedSlash48() {
    clear();
    if (lock_ >= 0) ::close(lock_);
  }
  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  // Removes every address of the /48 from lo.
  void clear() {
    test_support::run_tool("sh", {"-c", fmt::format("ip -6 -o addr show dev lo | awk '{{print $4}}' | grep '^{}:' | "
                                                    "sed 's/^/address del /; s/$/ dev lo/' > {} && ip -6 -batch {}",
                                                    kTestSlash48, clear_path_.string(), clear_path_.string())},
                           {}, 120s);
  }

  int lock_ = -1;
  TempDir dir_;
  std::filesystem::path batch_path_ = dir_.path() / "add";
  std::filesystem::path clear_path_ = dir_.path() / "del";
  std::vector<std::string> addresses_;
};

// Thousands of /64s of one /48 each guess once at one node: the guess
// limits count the /48 as a few addresses, so only its allowance of wrong
// guesses gets a verdict; the owner, elsewhere, still connects.
TEST(ServerSlash48Guesses, ThousandsOfSlash64sOfOneSlash48GuessAsAFewAddresses) {
  raise_descriptor_limit();
  constexpr int kSlash64s = 3000;
  LockedSlash48 slash48(kSlash64s);
  if (slash48.addresses().empty()) GTEST_SKIP() << "adding IPv6 addresses to lo takes root";
  TempDir dir;
  ServerProcess server(dir.path(), {{"HARBORVALE_DB_PATH", (dir.path() / "nodes.sqlite3").string()},
                                    {"HARBORVALE_SERVER_BIND", "[::]:0"}});
  const std::uint16_t port = server.wait_until_serving("00000000000000000000000000000000");
  ASSERT_NE(port, 0);
  constexpr std::uint64_t kNode = 902;
  const std::string heartbeat = node_body(kNode, R"("right")", kSecret);
  ASSERT_EQ(http_request_from("127.0.0.1", port, "POST", "/v1/nodes/register", heartbeat).status, 200u);
  NodeHeartbeat node(port, "127.0.0.1", heartbeat);

  std::mutex mutex;
  std::map<unsigned, int> answered;
  std::vector<std::thread> guessers;
  constexpr int kGuessers = 8;
  for (int g = 0; g < kGuessers; ++g) {
    guessers.emplace_back([&, g] {
      for (int i = g; i < kSlash64s; i += kGuessers) {
        unsigned status = 0;
        try {
          status = http_request_from(slash48.addresses()[static_cast<std::size_t>(i)], port, "POST",
                                     "/v1/nodes/connect", connect_body(kNode, "wrong"))
                       .status;
        } catch (...) {
        }
        std::lock_guard lock(mutex);
        ++answered[status];
      }
    });
  }
  for (auto& guesser : guessers) guesser.join();
  // Guesses in flight together may each get their verdict.
  EXPECT_LE(answered[401u], static_cast<int>(addresses::customer_allowance(passwords::kFreeFailures)) + kGuessers)
      << describe(answered);
  EXPECT_GE(answered[429u], kSlash64s - 100) << describe(answered);
  EXPECT_EQ(http_request_from("127.0.0.5", port, "POST", "/v1/nodes/connect", connect_body(kNode, "right")).status,
            200u);
}

// After a restart every protected node's first heartbeat needs a password
// run; an office whose nodes all heartbeat from one address is back online
// within a few heartbeats, and its people's logins and connects still work.
TEST(ServerOfficeRestart, ProtectedNodesBehindOneAddressAreBackWhileItsLoginsAndConnectsSucceed) {
  constexpr int kNodes = 100;
  constexpr int kBinders = 10;
  TempDir dir;
  const test_support::Environment env{{"HARBORVALE_DB_PATH", (dir.path() / "nodes.sqlite3").string()}};
  const auto node = [](int n) { return static_cast<std::uint64_t>(5000 + n); };
  const auto secret = [](int n) {
    // A distinct well-formed secret per node: 43 base64url characters.
    std::string text = kSecret;
    text[0] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[n % 64];
    text[1] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[n / 64];
    return text;
  };
  std::vector<std::string> bodies;
  for (int n = 0; n < kNodes; ++n) bodies.push_back(node_body(node(n), R"("pw")", secret(n)));
  {
    ServerProcess first(dir.path(), env);
    const std::uint16_t port = first.wait_until_serving();
    ASSERT_NE(port, 0);
    // Bound from several addresses, within each one's new IDs and runs.
    std::vector<std::thread> binders;
    std::atomic<int> bound{0};
    for (int b = 0; b < kBinders; ++b) {
      binders.emplace_back([&, b] {
        for (int n = b; n < kNodes; n += kBinders) {
          const auto from = fmt::format("127.0.{}.1", 20 + b);
          if (http_request_from(from, port, "POST", "/v1/nodes/register", bodies[static_cast<std::size_t>(n)])
                  .status == 200u) {
            ++bound;
          }
        }
      });
    }
    for (auto& binder : binders) binder.join();
    ASSERT_EQ(bound.load(), kNodes);
  }

  ServerProcess restarted(dir.path(), env);
  const std::uint16_t port = restarted.wait_until_serving();
  ASSERT_NE(port, 0);
  const std::string office = "127.0.7.1";
  const auto start = Clock::now();
  OfficeHeartbeats heartbeats(port, office, bodies);
  // Accounts live in memory: the office's person signs up again.
  ASSERT_EQ(http_request_from("127.0.8.1", port, "POST", "/v1/users/register", register_body("ann@example.com"))
                .status,
            200u);
  // The office's people log in and connect to one of its nodes meanwhile.
  const auto tally = honest_people(port, {office}, node(0), "ann@example.com", 24s, 4s);
  expect_honest_served(tally);
  // Generous: each heartbeat needs one run, in turn with everyone's.
  while (heartbeats.online() < static_cast<std::size_t>(kNodes) && Clock::now() < start + 90s) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(heartbeats.online(), static_cast<std::size_t>(kNodes));
}

}  // namespace
}  // namespace harborvale::server_tests
