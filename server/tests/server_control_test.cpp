/*
 * Runs the server's user registration and /v1/control HTTP API against a fresh server process for
 * each test, with its own database and JWT secret. SetUp starts the process and records the port
 * it serves on. control wraps a raw JSON request with an owner id into the POST body and adds a
 * bearer token only when one is given. register_and_login registers an address, logs it in through
 * control with owner 0, keeps the refresh token and returns the access token. refresh_token_ holds
 * only the latest login's token, so a test must read it before logging in again.
 */
#include <gtest/gtest.h>

#include <string>

#include "server_process.hpp"

namespace harborvale::server_tests {
namespace {

// A fixed device description, spliced unchanged as the fingerprint of every RegisterDevice
// request.
constexpr const char* kFingerprint =
    R"({"app_version":"0.1.0","architecture":"X86_64","cpu_model":"cpu","device_name":"desk","hostname":"h",)"
    R"("memory_mb":8192,"operating_system":"Linux","screen":{"height":1080,"scale_factor_percent":100,"width":1920}})";

// The access token of a Login answer.
std::string access_token_of(const std::string& body) {
  // With a body of {"access_token":"abc"} the key starts at 1, the value at 17 and the closing
  // quote at 20, giving "abc".
  const std::string key = R"("access_token":")";
  const auto start = body.find(key);
  // An empty result lets callers assert that a login produced a token.
  if (start == std::string::npos) return "";
  const auto end = body.find('"', start + key.size());
  return body.substr(start + key.size(), end - start - key.size());
}

class ServerControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh server, so ids start again at 1.
    server_.emplace(dir_.path(), std::map<std::string, std::optional<std::string>>{
                                     {"HARBORVALE_DB_PATH", "nodes.db"},
                                     {"HARBORVALE_JWT_SECRET", "test-secret-of-this-server"}});
    port_ = server_->wait_until_serving();
    // A zero port means the server never began serving; the assertion stops the test before any
    // request is sent.
    ASSERT_NE(port_, 0);
  }

  // request is inserted verbatim as JSON, so callers pass either an object or a quoted variant
  // name; an empty token sends no Authorization header, which tests use to check refusals.
  HttpReply control(std::uint64_t owner, const std::string& request, const std::string& token = "") {
    std::map<std::string, std::string> headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return http_request(port_, "POST", "/v1/control",
                        R"({"owner_user_id":)" + std::to_string(owner) + R"(,"request":)" + request + "}", headers);
  }

  // Registers the address and logs in; gives the access token and keeps the
  // refresh token.
  std::string register_and_login(const std::string& email) {
    auto registered = http_request(port_, "POST", "/v1/users/register",
                                   R"({"email":")" + email + R"(","password":"pw"})");
    EXPECT_EQ(registered.status, 200u) << registered.body;
    // Login does not check a token, so owner 0 is passed.
    auto login = control(0, R"({"Login":{"email":")" + email + R"(","password":"pw"}})");
    EXPECT_EQ(login.status, 200u) << login.body;
    const std::string key = R"("refresh_token":")";
    const auto start = login.body.find(key) + key.size();
    refresh_token_ = login.body.substr(start, login.body.find('"', start) - start);
    return access_token_of(login.body);
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::uint16_t port_ = 0;
  std::string refresh_token_;  // of the last login
};

TEST_F(ServerControlTest, UserRegistrationAnswersAndFailures) {
  // The array form is accepted, and the address is trimmed and lowercased before it is stored.
  auto first = http_request(port_, "POST", "/v1/users/register", R"([" Ann@Example.COM ","pw"])");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"user_id":1,"email":"ann@example.com"})");

  // Each body must be refused with exactly this status and error text.
  const struct {
    std::string body;
    unsigned status;
    std::string error;
  } failures[] = {
      {R"({"email":"ann@example.com","password":"x"})", 409, "user already exists"},
      {R"({"email":"no-at","password":"x"})", 400, "invalid input: email must contain '@'"},
      {R"({"email":"  ","password":" "})", 400, "invalid input: email"},
      {R"({"email":"b@c","password":" "})", 400, "invalid input: password"},
      {R"({"email":"a","email":"b","password":"x"})", 400,
       "invalid json body: duplicate field `email` at line 1 column 21"},
      {R"(["a@b"])", 400,
       "invalid json body: invalid length 1, expected struct RegisterUserHttpRequest with 2 elements at line 1 "
       "column 7"},
  };
  for (const auto& f : failures) {
    auto reply = http_request(port_, "POST", "/v1/users/register", f.body);
    EXPECT_EQ(reply.status, f.status) << f.body;
    EXPECT_EQ(reply.body, R"({"error":")" + f.error + R"("})") << f.body;
  }
}

TEST_F(ServerControlTest, LoginRefreshAndRefusedRequests) {
  ASSERT_FALSE(register_and_login("ann@example.com").empty());
  const std::string token = refresh_token_;

  // Owner 99 belongs to nobody, yet the refresh succeeds and hands back the same refresh token it
  // was given.
  auto refreshed = control(99, R"({"RefreshToken":{"refresh_token":")" + token + R"("}})");
  EXPECT_EQ(refreshed.status, 200u);
  EXPECT_TRUE(refreshed.body.starts_with(R"({"response":{"Authenticated":{"user_id":"1","access_token":")"))
      << refreshed.body;
  EXPECT_TRUE(refreshed.body.ends_with(R"(","refresh_token":")" + token + R"("}}})")) << refreshed.body;

  // A wrong password gives unauthorized rather than the 404 of an unknown address, so the
  // uppercase address still matched Ann.
  EXPECT_EQ(control(0, R"({"Login":{"email":"ANN@example.com","password":"bad"}})").body,
            R"({"error":"unauthorized"})");
  EXPECT_EQ(control(0, R"({"Login":{"email":"who@example.com","password":"pw"}})").status, 404u);
  EXPECT_EQ(control(0, R"({"RefreshToken":{"refresh_token":"not a token"}})").status, 401u);

  // Well-formed requests the server does not handle still get 200, carrying an unsupported_request
  // error.
  for (const char* refused : {R"({"ClipboardPush":{"text":"x"}})", R"("ClipboardPull")",
                              R"({"Input":{"Click":{"button":1}}})"}) {
    auto reply = control(5, refused);
    EXPECT_EQ(reply.status, 200u) << refused;
    EXPECT_EQ(reply.body, R"({"response":{"Error":{"code":"unsupported_request",)"
                          R"("message":"request not handled by server application layer"}}})")
        << refused;
  }
  // Variant names are case-sensitive, so the lowercase form fails to parse.
  auto bad = control(1, R"("login")");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(bad.body.starts_with(R"({"error":"invalid json body: unknown variant `login`)")) << bad.body;
}

TEST_F(ServerControlTest, DeviceAndSessionRequestsNeedTheOwnersAccessToken) {
  // Ann registers first and becomes user 1, Bob user 2.
  const std::string ann = register_and_login("ann@example.com");
  const std::string bob = register_and_login("bob@example.com");
  const std::string register_device = std::string(R"({"RegisterDevice":{"fingerprint":)") + kFingerprint + "}}";

  // Without a token, with another user's token, or with a token that is not one.
  EXPECT_EQ(control(1, register_device).body, R"({"error":"unauthorized"})");
  // A valid token is refused when it belongs to someone other than the owner.
  EXPECT_EQ(control(1, register_device, bob).status, 401u);
  EXPECT_EQ(control(1, register_device, "x.y.z").status, 401u);

  auto device = control(1, register_device, ann);
  EXPECT_EQ(device.status, 200u);
  EXPECT_EQ(device.body, R"({"response":{"DeviceRegistered":{"device_id":"1"}}})");

  EXPECT_EQ(control(2, R"({"OpenSession":{"device_id":"1"}})", bob).status, 401u);
  // The spaces around the device id are trimmed, so it resolves to device 1.
  auto session = control(1, R"({"OpenSession":{"device_id":" 1 "}})", ann);
  EXPECT_EQ(session.body, R"({"response":{"SessionOpened":{"session_id":"1"}}})");

  // Bob may not close Ann's session or beat for her device, even as himself.
  EXPECT_EQ(control(2, R"({"CloseSession":{"session_id":"1"}})", bob).status, 401u);
  EXPECT_EQ(control(2, R"({"Heartbeat":{"device_id":"1","timestamp_unix_ms":0}})", bob).status, 401u);
  // An unknown session id is refused as unauthorized, not reported as missing.
  EXPECT_EQ(control(1, R"({"CloseSession":{"session_id":"7"}})", ann).status, 401u);

  EXPECT_EQ(control(1, R"({"CloseSession":{"session_id":"1"}})", ann).body, R"({"response":"Ok"})");
  // Closing an already closed session still answers Ok.
  EXPECT_EQ(control(1, R"({"CloseSession":{"session_id":"1"}})", ann).body, R"({"response":"Ok"})");
  EXPECT_EQ(control(1, R"({"Heartbeat":{"device_id":"1","timestamp_unix_ms":5}})", ann).body,
            R"({"response":"Ok"})");
  // A negative id is rejected as input before any lookup, while an unknown positive id is looked
  // up and reported as not found.
  EXPECT_EQ(control(1, R"({"OpenSession":{"device_id":"-1"}})", ann).body,
            R"({"error":"invalid input: device id"})");
  EXPECT_EQ(control(1, R"({"OpenSession":{"device_id":"2"}})", ann).body, R"({"error":"device not found"})");
  // Ann's token does not cover owner 7.
  EXPECT_EQ(control(7, register_device, ann).status, 401u);
}

}  // namespace
}  // namespace harborvale::server_tests
