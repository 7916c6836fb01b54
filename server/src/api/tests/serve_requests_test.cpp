#include "harborvale/server_api/serve_requests.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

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
  explicit FaultyServing(Faults faults)
      : server_(std::move(*http::HttpServer::bind("127.0.0.1:0"))),
        db_(std::move(*nodes::NodeDatabase::open((dir_.path() / "nodes.db").string()))),
        tools_{[faults]() -> std::uint64_t {
                 if (faults.clock) throw std::runtime_error("clock failed");
                 return 1;
               },
               {}},
        hasher_{[faults](std::string_view) -> passwords::HashOutcome {
                  if (faults.hasher) throw std::runtime_error("random source failed");
                  return std::string("$argon2id$stand-in");
                },
                [](std::string_view, std::string_view) -> passwords::VerifyOutcome { return true; }},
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

}  // namespace
}  // namespace harborvale::server_api
