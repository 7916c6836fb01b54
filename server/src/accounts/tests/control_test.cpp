/*
 * Tests handle_control_request and authorize_control_request against a fresh AppState, with
 * register_user creating the accounts. Most calls go through one fixture helper whose password
 * work completes during the call. One test uses deferred work to show that a call stops, with
 * nothing changed, until its hashing or verifying outcome is provided. Handlers check input and
 * the records a request names. The separate authorization step checks the bearer token and who
 * owns the session or device named.
 */
#include <gtest/gtest.h>

#include <string>

#include "harborvale/accounts/account_limits.hpp"
#include "harborvale/accounts/control.hpp"
#include "harborvale/accounts/users.hpp"
#include "harborvale/crypto/jwt.hpp"
#include "harborvale/crypto/password.hpp"

namespace harborvale::accounts {
namespace {

using protocol::ControlRequest;
using protocol::ControlResponse;
using protocol::DeviceId;
using protocol::SessionId;
using Kind = AppError::Kind;

// A fingerprint that every check accepts; tests copy it and change one field to trip a single
// check.
protocol::DeviceFingerprint fingerprint() {
  protocol::DeviceFingerprint f;
  f.device_name = "desk";
  f.hostname = "host";
  f.operating_system = protocol::OperatingSystem::MacOS;
  f.architecture = protocol::PlatformArchitecture::AArch64;
  f.memory_mb = 16384;
  f.cpu_model = "M2";
  f.app_version = "0.1.0";
  return f;
}

class ControlTest : public ::testing::Test {
 protected:
  // The owner ID goes to the handler as given; tests pass 0 for login and refresh.
  AppResult<ControlResponse> handle(std::uint64_t owner, ControlRequest request) {
    return handle_control_request(state_, keys_, owner, std::move(request), passwords_);
  }
  // Throws on failure, so a test stops at the login rather than reading a missing value.
  ControlResponse::Authenticated login(std::string email, std::string password) {
    auto answer = handle(0, ControlRequest::Login{std::move(email), std::move(password)});
    if (!answer) throw std::runtime_error(answer.error().to_string());
    return std::get<ControlResponse::Authenticated>(*answer);
  }

  AppState state_ = AppState::new_state();
  // Password work that hashes and verifies during the call, unlike the deferred work in the second
  // test.
  passwords::PasswordWork passwords_ = passwords::PasswordWork::immediate();
  // Signing keys from the secret load_jwt_secret returns when given no value; the same keys
  // validate the tokens below.
  const crypto::JwtKeys keys_ = crypto::JwtKeys::from_secret(crypto::load_jwt_secret(std::nullopt));
};

TEST_F(ControlTest, RegistrationNormalisesAddressesAndChecksInOrder) {
  // The address is trimmed and lower-cased before it is stored. The first user gets ID 1 and an
  // Argon2id hash in PHC string form.
  auto user = register_user(state_, "  Ann@Example.COM\t", " pw", passwords_);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->id, 1u);
  EXPECT_EQ(user->email, "ann@example.com");
  EXPECT_TRUE(user->password_hash.starts_with("$argon2id$"));

  // Each case trips one check. A known address fails on the duplicate lookup. A blank address with
  // a blank password fails on the email, which shows the email is checked first.
  const struct {
    const char* email;
    const char* password;
    AppError error;
  } failures[] = {
      {"ann@example.com", "x", Kind::UserAlreadyExists},
      {"no-at-sign", "x", AppError::invalid_input("email must contain '@'")},
      {" \u3000", " ", AppError::invalid_input("email")},
      {"b@c", " \t", AppError::invalid_input("password")},
  };
  for (const auto& f : failures) EXPECT_EQ(register_user(state_, f.email, f.password, passwords_).error(), f.error) << f.email;

  // The password keeps its leading blank.
  EXPECT_EQ(handle(0, ControlRequest::Login{"ANN@example.com", "pw"}).error(), AppError(Kind::Unauthorized));
  EXPECT_EQ(login("ANN@example.com", " pw").user_id.as_str(), "1");
}

TEST_F(ControlTest, WithoutItsPasswordOutcomeNothingChangesUntilItIsIn) {
  // Deferred work cannot hash during the call, so the call fails and records the task it needs.
  auto work = passwords::PasswordWork::deferred();
  EXPECT_FALSE(register_user(state_, "ann@example.com", "pw", work));
  ASSERT_EQ(work.missing(), passwords::PasswordTask(passwords::HashTask{"pw"}));
  EXPECT_EQ(state_.store.find_user_by_email("ann@example.com").value(), std::nullopt);
  EXPECT_TRUE(state_.logger.entries().empty());
  // Once the hash is provided, repeating the same call lets registration finish and clears the
  // pending task.
  work.provide(*work.missing(), passwords::HashOutcome(*crypto::hash_password("pw")));
  ASSERT_TRUE(register_user(state_, "ann@example.com", "pw", work));
  EXPECT_EQ(work.missing(), std::nullopt);

  auto check = passwords::PasswordWork::deferred();
  const auto stored = state_.store.get_user(1).value().value();
  // Login asks for a verify task with the typed password and the stored hash; until that task is
  // answered, no token is written.
  EXPECT_FALSE(handle_control_request(state_, keys_, 0, ControlRequest::Login{"ann@example.com", "pw"}, check));
  ASSERT_EQ(check.missing(), passwords::PasswordTask(passwords::VerifyTask{"pw", stored.password_hash}));
  EXPECT_EQ(state_.store.get_user(1).value()->access_token, std::nullopt);
  // A false verify outcome turns the repeated login into Unauthorized.
  check.provide(*check.missing(), passwords::VerifyOutcome(false));
  EXPECT_EQ(handle_control_request(state_, keys_, 0, ControlRequest::Login{"ann@example.com", "pw"}, check).error(),
            AppError(Kind::Unauthorized));
}

TEST_F(ControlTest, LoginIssuesTokensAndStoresThem) {
  ASSERT_TRUE(register_user(state_, "ann@example.com", "pw", passwords_));
  // An unknown address yields UserNotFound rather than Unauthorized.
  EXPECT_EQ(handle(0, ControlRequest::Login{"who@example.com", "pw"}).error(), AppError(Kind::UserNotFound));

  const auto answer = login("ann@example.com", "pw");
  const auto keys = keys_;
  // Both tokens carry the user ID "1" as their subject and are also stored on the user record.
  EXPECT_EQ(crypto::validate_access_token(keys, answer.access_token)->sub, "1");
  EXPECT_EQ(crypto::validate_refresh_token(keys, answer.refresh_token)->sub, "1");
  const auto stored = state_.store.get_user(1).value().value();
  EXPECT_EQ(stored.access_token, answer.access_token);
  EXPECT_EQ(stored.refresh_token, answer.refresh_token);

  EXPECT_EQ(handle(0, ControlRequest::RefreshToken{"garbage"}).error(), AppError(Kind::Unauthorized));
  // Only a refresh token refreshes; an access token is refused just as garbage is.
  EXPECT_EQ(handle(0, ControlRequest::RefreshToken{answer.access_token}).error(), AppError(Kind::Unauthorized));
  auto refreshed = handle(0, ControlRequest::RefreshToken{answer.refresh_token});
  ASSERT_TRUE(refreshed);
  const auto& again = std::get<ControlResponse::Authenticated>(*refreshed);
  EXPECT_EQ(again.user_id.as_str(), "1");
  // The answer returns the same refresh token along with an access token that validates.
  EXPECT_EQ(again.refresh_token, answer.refresh_token);
  EXPECT_TRUE(crypto::validate_access_token(keys, again.access_token));
}

TEST_F(ControlTest, DevicesSessionsAndHeartbeats) {
  auto blank_cpu = fingerprint();
  blank_cpu.cpu_model = " ";
  // Owner 9 has no account, yet the blank CPU model is reported first, so input is checked before
  // the owner is looked up.
  EXPECT_EQ(handle(9, ControlRequest::RegisterDevice{blank_cpu}).error(), AppError::invalid_input("cpu"));
  EXPECT_EQ(handle(9, ControlRequest::RegisterDevice{fingerprint()}).error(), AppError(Kind::UserNotFound));

  ASSERT_TRUE(register_user(state_, "ann@example.com", "pw", passwords_));
  auto device = handle(1, ControlRequest::RegisterDevice{fingerprint()});
  ASSERT_TRUE(device);
  EXPECT_EQ(std::get<ControlResponse::DeviceRegistered>(*device).device_id.as_str(), "1");
  const auto stored = state_.store.get_device(1).value().value();
  // The OS and architecture enums are stored as their names.
  EXPECT_EQ(stored.info.operating_system, "MacOS");
  EXPECT_EQ(stored.info.architecture, "AArch64");
  EXPECT_FALSE(stored.online);

  // Each case opens a session on a device ID given as text. Another owner is refused, and text
  // that parse_id rejects is invalid input. An unknown ID gives DeviceNotFound, and " +1 " parses
  // to device 1.
  const struct {
    const char* device_id;
    std::uint64_t owner;
    std::optional<AppError> error;
  } opens[] = {
      {"1", 2, AppError(Kind::Unauthorized)},
      {"-1", 1, AppError::invalid_input("device id")},
      {"abc", 1, AppError::invalid_input("device id")},
      {"", 1, AppError::invalid_input("device id")},
      {"2", 1, AppError(Kind::DeviceNotFound)},
      {" +1 ", 1, std::nullopt},
  };
  for (const auto& o : opens) {
    auto answer = handle(o.owner, ControlRequest::OpenSession{DeviceId::unchecked(o.device_id)});
    if (o.error) {
      EXPECT_EQ(answer.error(), *o.error) << o.device_id;
    } else {
      ASSERT_TRUE(answer) << o.device_id;
      EXPECT_EQ(std::get<ControlResponse::SessionOpened>(*answer).session_id.as_str(), "1");
    }
  }

  // Owner 5 has no account, yet closing succeeds. The handler does not compare owners; that check
  // belongs to authorize_control_request.
  ASSERT_TRUE(handle(5, ControlRequest::CloseSession{SessionId::unchecked("1")}));
  const auto first_close = state_.store.get_session(1).value().value().closed_at;
  ASSERT_TRUE(first_close);
  // Closing the session again still answers Ok and keeps the first closing time.
  EXPECT_EQ(*handle(5, ControlRequest::CloseSession{SessionId::unchecked("1")}), ControlResponse(ControlResponse::Ok{}));
  EXPECT_EQ(state_.store.get_session(1).value().value().closed_at, first_close);
  EXPECT_EQ(handle(1, ControlRequest::CloseSession{SessionId::unchecked("4")}).error(),
            AppError(Kind::SessionNotFound));

  // Heartbeats need a known device. Like closing, they do not compare owners, and the largest
  // uint64 value in the second field is accepted.
  EXPECT_EQ(handle(1, protocol::HeartbeatMessage{DeviceId::unchecked("3"), 0}).error(),
            AppError(Kind::DeviceNotFound));
  EXPECT_TRUE(handle(7, protocol::HeartbeatMessage{DeviceId::unchecked("1"), 18446744073709551615ULL}));
  const auto beaten = state_.store.get_device(1).value().value();
  // A heartbeat marks the device online and sets its last-seen time.
  EXPECT_TRUE(beaten.online);
  EXPECT_TRUE(beaten.last_seen);
}

TEST_F(ControlTest, AnAccountHoldsBoundedDevicesAndSessions) {
  ASSERT_TRUE(register_user(state_, "ann@example.com", "pw", passwords_));
  ASSERT_TRUE(register_user(state_, "bob@example.com", "pw", passwords_));
  auto long_host = fingerprint();
  // A hostname one byte over kMaxDeviceTextBytes is refused with a field-specific detail.
  long_host.hostname = std::string(kMaxDeviceTextBytes + 1, 'h');
  EXPECT_EQ(handle(1, ControlRequest::RegisterDevice{long_host}).error(), AppError::invalid_input("hostname too long"));
  for (std::size_t i = 0; i < kMaxDevicesPerAccount; ++i) {
    ASSERT_TRUE(handle(1, ControlRequest::RegisterDevice{fingerprint()})) << i;
  }
  EXPECT_EQ(handle(1, ControlRequest::RegisterDevice{fingerprint()}).error(),
            AppError::limit_reached("too many devices"));
  // The device limit is per account, so a second user can still register a device.
  EXPECT_TRUE(handle(2, ControlRequest::RegisterDevice{fingerprint()}));

  const auto open = [&] { return handle(1, ControlRequest::OpenSession{DeviceId::unchecked("1")}); };
  for (std::size_t i = 0; i < kMaxSessionsPerAccount; ++i) ASSERT_TRUE(open()) << i;
  const AppError full = AppError::limit_reached("too many open sessions");
  EXPECT_EQ(open().error(), full);
  // A closed session gives its place up, and so does one past its expiry.
  ASSERT_TRUE(handle(1, ControlRequest::CloseSession{SessionId::unchecked("5")}));
  // With session 5 closed, the next open succeeds, and session 5 is gone from the store after it.
  ASSERT_TRUE(open());
  EXPECT_EQ(state_.store.get_session(5).value(), std::nullopt);
  EXPECT_EQ(open().error(), full);
  auto stale = state_.store.get_session(9).value().value();
  // Setting the expiry before the creation time makes session 9 stale; the next open succeeds and
  // removes it.
  stale.expires_at = stale.created_at - std::chrono::seconds(1);
  ASSERT_TRUE(state_.store.update_session(stale));
  ASSERT_TRUE(open());
  EXPECT_EQ(state_.store.get_session(9).value(), std::nullopt);
  EXPECT_EQ(open().error(), full);
}

TEST_F(ControlTest, RelayRequestsGetTheFixedRefusal) {
  // Requests the server does not handle succeed with an Error response that carries a fixed code
  // and text, not with an AppError.
  const ControlResponse refusal =
      ControlResponse::Error{"unsupported_request", "request not handled by server application layer"};
  EXPECT_EQ(*handle(0, ControlRequest::ClipboardPull{}), refusal);
  EXPECT_EQ(*handle(0, protocol::ClipboardText{"x"}), refusal);
  EXPECT_EQ(*handle(0, protocol::InputMessage{protocol::InputMessage::KeyDown{13}}), refusal);
}

TEST_F(ControlTest, AuthorizationNeedsTheOwnersAccessTokenForOwnedRequests) {
  ASSERT_TRUE(register_user(state_, "ann@example.com", "pw", passwords_));
  ASSERT_TRUE(register_user(state_, "bob@example.com", "pw", passwords_));
  const auto ann_tokens = login("ann@example.com", "pw");
  const std::string ann = ann_tokens.access_token;
  const std::string bob = login("bob@example.com", "pw").access_token;
  ASSERT_TRUE(handle(1, ControlRequest::RegisterDevice{fingerprint()}));
  ASSERT_TRUE(handle(1, ControlRequest::OpenSession{DeviceId::unchecked("1")}));

  std::vector<std::string> audit;
  // Registering and logging in each write an auth entry, and registering a device writes a device
  // entry; opening a session adds none.
  for (const auto& entry : state_.logger.entries()) audit.push_back(entry.source + ": " + entry.message);
  EXPECT_EQ(audit, (std::vector<std::string>{"auth: registered user", "auth: registered user",
                                             "auth: authenticated user", "auth: authenticated user",
                                             "device: registered device"}));

  const ControlRequest close = ControlRequest::CloseSession{SessionId::unchecked("1")};
  const ControlRequest beat = protocol::HeartbeatMessage{DeviceId::unchecked("1"), 0};
  const ControlRequest register_device = ControlRequest::RegisterDevice{fingerprint()};
  // Each case runs only the authorization step; the check below requires every refusal to be
  // Unauthorized.
  const struct {
    const char* what;
    std::uint64_t owner;
    ControlRequest request;
    std::optional<std::string> authorization;
    bool allowed;
  } cases[] = {
      {"login needs nothing", 0, ControlRequest::Login{"a", "b"}, std::nullopt, true},
      {"refresh needs nothing", 0, ControlRequest::RefreshToken{"t"}, std::nullopt, true},
      {"refusal needs nothing", 0, ControlRequest::ClipboardPull{}, std::nullopt, true},
      {"no header", 1, register_device, std::nullopt, false},
      {"other scheme", 1, register_device, "Basic " + ann, false},
      {"bare scheme", 1, register_device, "Bearer ", false},
      {"not a token", 1, register_device, "Bearer abc", false},
      {"someone else's token", 1, register_device, "Bearer " + bob, false},
      {"own token", 1, register_device, "Bearer " + ann, true},
      {"own refresh token", 1, register_device, "Bearer " + ann_tokens.refresh_token, false},
      {"scheme in any case", 1, register_device, "bearer " + ann, true},
      {"own session", 1, close, "Bearer " + ann, true},
      {"other's session", 2, close, "Bearer " + bob, false},
      {"missing session", 1, ControlRequest::CloseSession{SessionId::unchecked("9")}, "Bearer " + ann, false},
      {"id text left to the handler", 1, ControlRequest::CloseSession{SessionId::unchecked("x")}, "Bearer " + ann,
       true},
      {"own device", 1, beat, "Bearer " + ann, true},
      {"other's device", 2, beat, "Bearer " + bob, false},
      {"open session checks the token", 2, ControlRequest::OpenSession{DeviceId::unchecked("1")}, "Bearer " + ann,
       false},
  };
  // Login, refresh and relay requests pass without a header. Owned requests need the Bearer
  // scheme, in any case, followed by the owner's own access token. A refresh token, another user's
  // token, another owner's session or device, and a missing session are all refused. An ID that
  // does not parse is let through for the handler to reject.
  for (const auto& c : cases) {
    auto allowed = authorize_control_request(state_, keys_, c.owner, c.request, c.authorization);
    EXPECT_EQ(allowed.has_value(), c.allowed) << c.what;
    if (!allowed) {
      EXPECT_EQ(allowed.error(), AppError(Kind::Unauthorized)) << c.what;
    }
  }
}

}  // namespace
}  // namespace harborvale::accounts
