/*
 * Carries out the control requests of the accounts layer against an AppState: login, token
 * refresh, device registration, opening and closing sessions, and device heartbeats.
 * handle_control_request picks a handler by the request's variant alternative, and each handler
 * reads and rewrites copies of records through state.store, returning failures as AppError kinds
 * inside AppResult. Token and ownership checks live apart from the handlers, in
 * authorize_control_request, which needs a bearer token only for the device and session requests
 * and then checks that the token's subject and any named session or device belong to
 * owner_user_id. The handlers themselves check no token.
 */
#include "harborvale/accounts/control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include "harborvale/accounts/account_limits.hpp"
#include "harborvale/base/text.hpp"
#include "harborvale/crypto/jwt.hpp"
#include "harborvale/logging/monitor.hpp"

namespace harborvale::accounts {
namespace {

using protocol::ControlRequest;
using protocol::ControlResponse;

// New sessions expire 1800 seconds (30 minutes) after they are created; open_session adds this to
// the creation time.
constexpr std::chrono::seconds kSessionLifetime{1800};

// Maps the protocol enum to the text kept in DeviceInfo; a value outside the three cases falls
// back to "Windows".
std::string_view operating_system_name(protocol::OperatingSystem os) {
  switch (os) {
    case protocol::OperatingSystem::Windows: return "Windows";
    case protocol::OperatingSystem::Linux: return "Linux";
    case protocol::OperatingSystem::MacOS: return "MacOS";
  }
  return "Windows";
}

// Same mapping for architectures; an unlisted value falls back to "X86_64".
std::string_view architecture_name(protocol::PlatformArchitecture architecture) {
  switch (architecture) {
    case protocol::PlatformArchitecture::X86_64: return "X86_64";
    case protocol::PlatformArchitecture::AArch64: return "AArch64";
  }
  return "X86_64";
}

// New IDs are decimal texts, never blank, so these cannot fail in practice.
template <class Id>
AppResult<Id> new_identifier(std::uint64_t id, std::string_view failure) {
  // The numeric ID is formatted as decimal text, so 42 becomes "42", and the protocol ID type
  // validates that text.
  auto made = Id::create(fmt::format("{}", id));
  if (!made) return std::unexpected(AppError::invalid_input(failure));
  return std::move(*made);
}

// Validates the email and password shape, looks the user up by normalized email, verifies the
// password against the stored hash, then issues a fresh access and refresh token pair, saves both
// on the user record and returns them.
AppResult<ControlResponse> login(AppState& state, const crypto::JwtKeys& keys,
                                 const ControlRequest::Login& request, passwords::PasswordWork& passwords) {
  auto email = normalize_email(request.email);
  if (!email) return std::unexpected(std::move(email.error()));
  if (auto checked = check_account_password(request.password); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto found = state.store.find_user_by_email(*email);
  if (!found) return std::unexpected(std::move(found.error()));
  // The outer result carries storage failure and the inner optional carries absence, so a missing
  // user becomes UserNotFound rather than a storage error.
  if (!*found) return std::unexpected(AppError::Kind::UserNotFound);
  StoredUser user = std::move(**found);

  auto matches = passwords.verify(request.password, user.password_hash);
  // A failure of the password work itself is reported as StorageUnavailable; an empty or false
  // verdict is Unauthorized.
  if (!matches) return std::unexpected(AppError::Kind::StorageUnavailable);
  if (!*matches || !**matches) return std::unexpected(AppError::Kind::Unauthorized);

  auto user_id = new_identifier<protocol::UserId>(user.id, "invalid user id");
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  auto access = crypto::issue_access_token(keys, user_id->as_str());
  if (!access) return std::unexpected(AppError::invalid_input("access token generation failed"));
  auto refresh = crypto::issue_refresh_token(keys, user_id->as_str());
  if (!refresh) return std::unexpected(AppError::invalid_input("refresh token generation failed"));

  user.access_token = access->token;
  user.refresh_token = refresh->token;
  // The event is recorded before update_user, so it is logged even when saving the new tokens then
  // fails.
  logging::record_event(state.logger, state.monitor, logging::LogLevel::Info, "auth", "authenticated user");
  if (auto stored = state.store.update_user(user); !stored) return std::unexpected(std::move(stored.error()));

  // The response gets its own UserId built from the same numeric id, so nothing depends on user_id
  // after its text has been used to issue tokens.
  auto answer_id = new_identifier<protocol::UserId>(user.id, "invalid user id");
  if (!answer_id) return std::unexpected(std::move(answer_id.error()));
  return ControlResponse::Authenticated{std::move(*answer_id), std::move(access->token), std::move(refresh->token)};
}

// Needs no store access: the subject of a valid, unexpired refresh token becomes the user id, and
// only a new access token is issued.
AppResult<ControlResponse> refresh_token(const crypto::JwtKeys& keys, const ControlRequest::RefreshToken& request) {
  auto claims = crypto::validate_refresh_token(keys, request.refresh_token);
  if (!claims) return std::unexpected(AppError::Kind::Unauthorized);
  if (claims->is_expired()) return std::unexpected(AppError::Kind::SessionExpired);
  const std::string subject = claims->subject();
  // The subject is used as a UserId unchecked below, so a blank subject is rejected here first.
  if (base::is_blank(subject)) return std::unexpected(AppError::invalid_input("invalid user id"));
  auto access = crypto::issue_access_token(keys, subject);
  if (!access) return std::unexpected(AppError::invalid_input("access token generation failed"));
  // The refresh token the client sent is handed back unchanged alongside the new access token.
  return ControlResponse::Authenticated{protocol::UserId::unchecked(subject), std::move(access->token),
                                        request.refresh_token};
}

// Copies the fingerprint into DeviceInfo, checks its text fields, confirms the owner exists and is
// under the device cap, then creates the device stamped with the server clock.
AppResult<ControlResponse> register_device(AppState& state, std::uint64_t owner_user_id,
                                           const ControlRequest::RegisterDevice& request) {
  const protocol::DeviceFingerprint& fingerprint = request.fingerprint;
  DeviceInfo info{fingerprint.device_name,
                            fingerprint.hostname,
                            std::string(operating_system_name(fingerprint.operating_system)),
                            std::string(architecture_name(fingerprint.architecture)),
                            fingerprint.cpu_model,
                            fingerprint.app_version,
                            fingerprint.memory_mb};
  // Each text field is paired with the name used in its error, so a blank hostname reports invalid
  // input "hostname" and an over-long one reports "hostname too long"; memory_mb is a number and
  // is not checked.
  const std::pair<const std::string*, std::string_view> required[] = {
      {&info.device_name, "device name"},     {&info.hostname, "hostname"},
      {&info.operating_system, "operating system"}, {&info.architecture, "architecture"},
      {&info.cpu_model, "cpu"},                {&info.app_version, "version"},
  };
  for (const auto& [text, field] : required) {
    if (auto checked = require_non_blank(*text, field); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (text->size() > kMaxDeviceTextBytes) return std::unexpected(AppError::invalid_input(fmt::format("{} too long", field)));
  }
  auto owner = state.store.get_user(owner_user_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!*owner) return std::unexpected(AppError::Kind::UserNotFound);
  auto devices = state.store.list_user_devices(owner_user_id);
  if (!devices) return std::unexpected(std::move(devices.error()));
  // Existing devices are counted, so with a cap of N the (N+1)th registration is refused while the
  // Nth succeeds.
  if (devices->size() >= kMaxDevicesPerAccount) return std::unexpected(AppError::limit_reached("too many devices"));

  // Logged before create_device, so a failed creation still leaves this event.
  logging::record_event(state.logger, state.monitor, logging::LogLevel::Info, "device", "registered device");
  auto device = state.store.create_device(owner_user_id, info, state.clock.now());
  if (!device) return std::unexpected(std::move(device.error()));
  auto id = new_identifier<protocol::DeviceId>(device->id, "invalid device id");
  if (!id) return std::unexpected(std::move(id.error()));
  return ControlResponse::DeviceRegistered{std::move(*id)};
}

// Keeps the account below kMaxSessionsPerAccount by forgetting its oldest
// session that is closed or expired; a client that ended without closing its
// sessions is never locked out by them for longer than their lifetime.
AppResult<void> make_room_for_session(AppState& state, std::uint64_t owner_user_id, Time now) {
  // At most one session is removed per call, and it is the first qualifying one in the order
  // list_user_sessions returns.
  auto sessions = state.store.list_user_sessions(owner_user_id);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  if (sessions->size() < kMaxSessionsPerAccount) return {};
  // A session whose expires_at equals now already counts as done, so one that ends at this instant
  // can be replaced.
  const auto done = std::ranges::find_if(*sessions, [&](const StoredSession& s) { return s.closed || s.expires_at <= now; });
  // When every session is open and unexpired, the new session is refused rather than evicting a
  // live one.
  if (done == sessions->end()) return std::unexpected(AppError::limit_reached("too many open sessions"));
  return state.store.remove_session(done->id);
}

// Parses the device id, requires the device to exist and belong to owner_user_id, frees a slot if
// the account is at its session cap, then creates a session from now to now plus kSessionLifetime.
AppResult<ControlResponse> open_session(AppState& state, std::uint64_t owner_user_id,
                                        const ControlRequest::OpenSession& request) {
  auto device_id = parse_id(request.device_id.as_str(), "device id");
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto device = state.store.get_device(*device_id);
  if (!device) return std::unexpected(std::move(device.error()));
  if (!*device) return std::unexpected(AppError::Kind::DeviceNotFound);
  if ((*device)->owner_user_id != owner_user_id) return std::unexpected(AppError::Kind::Unauthorized);

  // One reading of the clock serves both the room check and the new session's times, so the
  // session being replaced and the new one are judged against the same instant.
  const auto created_at = state.clock.now();
  if (auto room = make_room_for_session(state, owner_user_id, created_at); !room) {
    return std::unexpected(std::move(room.error()));
  }
  auto session = state.store.create_session(owner_user_id, *device_id, created_at, created_at + kSessionLifetime);
  if (!session) return std::unexpected(std::move(session.error()));
  auto id = new_identifier<protocol::SessionId>(session->id, "invalid session id");
  if (!id) return std::unexpected(std::move(id.error()));
  return ControlResponse::SessionOpened{std::move(*id)};
}

// Marks a session closed with the server time; closing it again returns Ok without writing, so
// closed_at keeps the time of the first close.
AppResult<ControlResponse> close_session(AppState& state, const ControlRequest::CloseSession& request) {
  auto session_id = parse_id(request.session_id.as_str(), "session id");
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto session = state.store.get_session(*session_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) return std::unexpected(AppError::Kind::SessionNotFound);
  StoredSession record = std::move(**session);
  if (record.closed) return ControlResponse::Ok{};
  record.closed_at = state.clock.now();
  record.closed = true;
  if (auto stored = state.store.update_session(record); !stored) return std::unexpected(std::move(stored.error()));
  return ControlResponse::Ok{};
}

// Each heartbeat sets last_seen to the server clock and online to true; nothing in this handler
// ever sets online back to false.
AppResult<ControlResponse> heartbeat(AppState& state, const ControlRequest::Heartbeat& request) {
  auto device_id = parse_id(request.device_id.as_str(), "device id");
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto device = state.store.get_device(*device_id);
  if (!device) return std::unexpected(std::move(device.error()));
  if (!*device) return std::unexpected(AppError::Kind::DeviceNotFound);
  StoredDevice record = std::move(**device);
  // The server's clock, not the message's time stamp, marks the device seen.
  record.last_seen = state.clock.now();
  record.online = true;
  if (auto stored = state.store.update_device(record); !stored) return std::unexpected(std::move(stored.error()));
  return ControlResponse::Ok{};
}

// Returned as a successful ControlResponse::Error, not as an AppError, so request kinds with no
// handler reach the client as an error response.
ControlResponse unsupported() {
  return ControlResponse::Error{"unsupported_request", "request not handled by server application layer"};
}

// The owner of the session or device an id text names, when it names one.
// nullopt when the text is not a number, so the handler reports that.
AppResult<std::optional<std::optional<std::uint64_t>>> named_record_owner(AppState& state,
                                                                          const ControlRequest& request) {
  using Owner = std::optional<std::optional<std::uint64_t>>;
  // Only CloseSession and Heartbeat name a record by id here; every other kind yields an empty
  // outer optional, so no ownership check applies to it.
  if (const auto* close = std::get_if<ControlRequest::CloseSession>(&request)) {
    auto id = parse_id(close->session_id.as_str(), "session id");
    if (!id) return Owner{};
    auto session = state.store.get_session(*id);
    if (!session) return std::unexpected(std::move(session.error()));
    // The inner optional is empty when the id parses but no session has it, which
    // authorize_control_request treats as a mismatch.
    return Owner{*session ? std::optional((*session)->owner_user_id) : std::nullopt};
  }
  if (const auto* beat = std::get_if<ControlRequest::Heartbeat>(&request)) {
    auto id = parse_id(beat->device_id.as_str(), "device id");
    if (!id) return Owner{};
    auto device = state.store.get_device(*id);
    if (!device) return std::unexpected(std::move(device.error()));
    return Owner{*device ? std::optional((*device)->owner_user_id) : std::nullopt};
  }
  return Owner{};
}

// Extracts the token from an Authorization value whose scheme is "bearer " in any letter case: "
// Bearer abc  " trims to "Bearer abc" and yields "abc".
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  const std::string_view value = base::trim(*authorization);
  constexpr std::string_view kScheme = "bearer ";
  // The value must be longer than the scheme, so "Bearer" with no token yields nullopt; "Bearer
  // " trims to "Bearer" before this check.
  if (value.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = value[i];
    // Only ASCII capitals are folded to lower case, which is enough to compare against the
    // all-lowercase scheme.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return std::nullopt;
  }
  return base::trim(value.substr(kScheme.size()));
}

}  // namespace

// Dispatches the request to its handler by variant alternative; owner_user_id is passed only to
// the device-registration and session-opening handlers.
AppResult<ControlResponse> handle_control_request(AppState& state, const crypto::JwtKeys& keys,
                                                  std::uint64_t owner_user_id, ControlRequest request,
                                                  passwords::PasswordWork& passwords) {
  return std::visit(
      [&](const auto& body) -> AppResult<ControlResponse> {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, ControlRequest::Login>) {
          return login(state, keys, body, passwords);
        } else if constexpr (std::is_same_v<Body, ControlRequest::RefreshToken>) {
          return refresh_token(keys, body);
        } else if constexpr (std::is_same_v<Body, ControlRequest::RegisterDevice>) {
          return register_device(state, owner_user_id, body);
        } else if constexpr (std::is_same_v<Body, ControlRequest::OpenSession>) {
          return open_session(state, owner_user_id, body);
        } else if constexpr (std::is_same_v<Body, ControlRequest::CloseSession>) {
          return close_session(state, body);
        } else if constexpr (std::is_same_v<Body, ControlRequest::Heartbeat>) {
          return heartbeat(state, body);
        } else {
          return unsupported();
        }
      },
      static_cast<const ControlRequest::variant&>(request));
}

// Login and RefreshToken need no token. The other four kinds need a valid access token whose
// subject is owner_user_id, and the session or device they name must also belong to that user.
AppResult<void> authorize_control_request(AppState& state, const crypto::JwtKeys& keys,
                                          std::uint64_t owner_user_id,
                                          const ControlRequest& request,
                                          std::optional<std::string_view> authorization) {
  const bool needs_token = std::holds_alternative<ControlRequest::RegisterDevice>(request) ||
                           std::holds_alternative<ControlRequest::OpenSession>(request) ||
                           std::holds_alternative<ControlRequest::CloseSession>(request) ||
                           std::holds_alternative<ControlRequest::Heartbeat>(request);
  if (!needs_token) return {};

  const auto token = bearer_token(authorization);
  if (!token || token->empty()) return std::unexpected(AppError::Kind::Unauthorized);
  auto claims = crypto::validate_access_token(keys, *token);
  // The subject is compared with the decimal text of the owner, so owner 42 needs sub "42"; an
  // invalid token and a wrong subject are both Unauthorized.
  if (!claims || claims->sub != fmt::format("{}", owner_user_id)) return std::unexpected(AppError::Kind::Unauthorized);

  auto owner = named_record_owner(state, request);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // An id that does not parse skips this check and is rejected by the handler; an id that parses
  // but names no record compares unequal to the owner, so it is refused here as Unauthorized.
  if (*owner && **owner != owner_user_id) return std::unexpected(AppError::Kind::Unauthorized);
  return {};
}

}  // namespace harborvale::accounts
