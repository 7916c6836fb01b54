#include "harborvale/server_api/serve_requests.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>

#include "harborvale/passwords/password_queue.hpp"
#include "harborvale/test_support/files.hpp"
#include "harborvale/test_support/process_net.hpp"

namespace harborvale::server_api {
namespace {

using namespace std::chrono_literals;

// A fault injected where each kind of server thread meets it.
struct Faults {
  bool clock = false;    // routing a node registration
  bool hasher = false;   // a password worker
  bool puller = false;   // taking requests from the server
};

// The real serving loop on a real server and registry, with the seams of its
// services (clock, hasher, request source) able to throw.
class FaultyServing {
 public:
  explicit FaultyServing(Faults faults, std::optional<passwords::PasswordHasher> hasher = std::nullopt)
      : server_(std::move(*http::HttpServer::bind("127.0.0.1:0"))),
        db_(std::move(*nodes::NodeDatabase::open((dir_.path() / "nodes.db").string()))),
        tools_{[faults]() -> std::uint64_t {
                 if (faults.clock) throw std::runtime_error("clock failed");
                 return 1;
               },
               {}},
        hasher_{hasher ? std::move(*hasher)
                       : passwords::PasswordHasher{
                             [faults](std::string_view) -> passwords::HashOutcome {
                               if (faults.hasher) throw std::runtime_error("random source failed");
                               return std::string("$argon2id$stand-in");
                             },
                             [](std::string_view, std::string_view) -> passwords::VerifyOutcome { return true; }}},
        tokens_(crypto::JwtKeys::from_secret("serve-requests-test")),
        services_{state_, db_, tools_, admission_, guesses_, creations_, tokens_, update_, hasher_},
        puller_fault_(faults.puller) {}

  // Runs the loop on a thread of its own; the future holds what ended it.
  std::future<std::string> serve() {
    return std::async(std::launch::async, [this]() -> std::string {
      try {
        serve_requests(
            [this](std::chrono::milliseconds wait) {
              if (puller_fault_) throw std::runtime_error("request queue failed");
              return server_->next_request_for(wait);
            },
            services_);
      } catch (const std::exception& e) {
        return e.what();
      }
      return "returned";
    });
  }

  std::uint16_t port() const { return server_->port(); }

 private:
  test_support::TempDir dir_;
  std::unique_ptr<http::HttpServer> server_;
  accounts::AppState state_ = accounts::AppState::new_state();
  nodes::NodeDatabase db_;
  nodes::NodeRouteTools tools_;
  admission::Admission admission_;
  passwords::GuessLimits guesses_;
  CreationLimits creations_;
  passwords::PasswordHasher hasher_;
  crypto::JwtKeys tokens_;
  UpdateSettings update_{"http://127.0.0.1:8090", std::nullopt};
  Services services_;
  bool puller_fault_;
};

TEST(ServeRequests, AFaultOnAnyOfItsThreadsEndsServingWithTheFault) {
  const struct {
    const char* where;
    Faults faults;
    const char* route;
    const char* body;
    const char* fault;
  } cases[] = {
      {"routing", {.clock = true}, "/v1/nodes/register", R"({"remote_id":7,"require_password":false})",
       "clock failed"},
      {"password worker", {.hasher = true}, "/v1/users/register", R"({"email":"a@example.com","password":"pw"})",
       "random source failed"},
      {"request puller", {.puller = true}, nullptr, nullptr, "request queue failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    FaultyServing serving(c.faults);
    auto ended = serving.serve();
    if (c.route != nullptr) {
      // The request that met the fault is answered, not left hanging.
      EXPECT_EQ(test_support::http_request(serving.port(), "POST", c.route, c.body, {}, 10s).status, 500u);
    }
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), c.fault);
  }
}

// Both workers are held by runs that wait for the test; a request whose
// client resets its connection while it waits gets no run when its turn
// comes, and the request after it gets its run.
TEST(ServeRequests, ARequestWhoseClientHasGoneGetsNoRun) {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool end = false;
  int runs = 0;
  passwords::PasswordHasher held{[&](std::string_view) -> passwords::HashOutcome {
                                   std::unique_lock lock(mutex);
                                   // The way this test ends the serving loop.
                                   if (end) throw std::runtime_error("test over");
                                   ++runs;
                                   changed.notify_all();
                                   changed.wait(lock, [&] { return open; });
                                   return std::string("$argon2id$stand-in");
                                 },
                                 [](std::string_view, std::string_view) -> passwords::VerifyOutcome { return true; }};
  FaultyServing serving({}, held);
  auto ended = serving.serve();
  const auto register_from = [&](const std::string& source, const std::string& email) {
    return std::async(std::launch::async, [&, source, email] {
      return test_support::http_request_from(source, serving.port(), "POST", "/v1/users/register",
                                             R"({"email":")" + email + R"(","password":"pw"})", {}, 20s)
          .status;
    });
  };
  auto first = register_from("127.0.0.2", "a@example.com");
  auto second = register_from("127.0.0.3", "b@example.com");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return runs == static_cast<int>(passwords::kPasswordWorkers); }));
  }

  // The client that leaves: its whole request, then a reset.
  const int gone = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(serving.port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(gone, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  const std::string body = R"({"email":"c@example.com","password":"pw"})";
  const std::string request = "POST /v1/users/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(gone, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Time for the server to queue it (were it not queued yet, the test could
  // only pass, never fail falsely).
  std::this_thread::sleep_for(300ms);
  const linger reset{1, 0};
  ::setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(gone);
  auto after = register_from("127.0.0.5", "d@example.com");
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  EXPECT_EQ(first.get(), 200u);
  EXPECT_EQ(second.get(), 200u);
  EXPECT_EQ(after.get(), 200u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(runs, static_cast<int>(passwords::kPasswordWorkers) + 1);
    end = true;
  }
  EXPECT_EQ(register_from("127.0.0.6", "e@example.com").get(), 500u);
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "test over");
}

}  // namespace
}  // namespace harborvale::server_api
