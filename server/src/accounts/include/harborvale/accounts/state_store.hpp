#pragma once

// A second in-memory store of snapshot records (sessions, authentication
// state, device connections, key material) with millisecond times and expiry
// tests. Times are Unix milliseconds by the UTC clock.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace harborvale::accounts {

struct SessionSnapshot {
  std::optional<std::uint64_t> closed_at_ms;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t session_id = 0;  // the key the store files it under
  std::uint64_t user_id = 0;     // listings select by it
  std::uint64_t device_id = 0;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t created_at_ms = 0;

  SessionSnapshot() = default;
  // Created now, not closed.
  SessionSnapshot(std::uint64_t session_id, std::uint64_t user_id, std::string_view access_token,
                  std::string_view refresh_token, std::uint64_t device_id, std::uint64_t expires_at_ms);

  // True when the expiry lies before the current millisecond.
  bool is_expired() const;

  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

struct AuthenticationSnapshot {
  std::string user_id;
  std::string email;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t access_expires_at_ms = 0;
  std::uint64_t refresh_expires_at_ms = 0;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;

  AuthenticationSnapshot() = default;
  // Both time stamps are now (the clock is read for each).
  AuthenticationSnapshot(std::string_view user_id, std::string_view email, std::string_view access_token,
                         std::uint64_t access_expires_at_ms, std::string_view refresh_token,
                         std::uint64_t refresh_expires_at_ms);

  // The access expiry, then the refresh expiry, lies before the current millisecond.
  bool is_first_expired() const;
  bool is_second_expired() const;

  friend bool operator==(const AuthenticationSnapshot&, const AuthenticationSnapshot&) = default;
};

struct DeviceConnectionSnapshot {
  std::optional<std::uint64_t> last_seen_ms;
  std::optional<std::uint64_t> session_id;
  std::optional<std::uint64_t> remote_id;
  std::string device_id;      // the key the store files it under
  std::uint64_t user_id = 0;  // listings select by it
  std::uint64_t connected_at_ms = 0;
  bool online = false;

  DeviceConnectionSnapshot() = default;
  // Connected now; the optional members start absent.
  DeviceConnectionSnapshot(std::string_view device_id, std::uint64_t user_id, bool online);

  friend bool operator==(const DeviceConnectionSnapshot&, const DeviceConnectionSnapshot&) = default;
};

struct KeyMaterialSnapshot {
  std::string key_id;  // the key the store files it under
  std::string material;
  std::uint64_t created_at_ms = 0;

  KeyMaterialSnapshot() = default;
  KeyMaterialSnapshot(std::string_view key_id, std::string_view material);

  friend bool operator==(const KeyMaterialSnapshot&, const KeyMaterialSnapshot&) = default;
};

// The store's storage error type, for callers that want one; the store itself
// reports only the text below.
class StorageError {
 public:
  enum class Kind : std::uint8_t { InvalidInput, NotFound, Conflict, SerializationFailed, DeserializationFailed, Io };

  StorageError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor): for every kind but Io
  static StorageError io(std::string_view detail) { return StorageError(Kind::Io, detail); }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::string to_string() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageError(Kind kind, std::string_view detail) : kind_(kind), detail_(detail) {}
  Kind kind_;
  std::string detail_;
};

inline std::ostream& operator<<(std::ostream& out, const StorageError& error) { return out << error.to_string(); }

template <typename T>
using StateResult = std::expected<T, std::string>;

// Handle on one shared store: copies see the same records. Kept by one thread,
// so nothing locks it; operations keep their StateResult for a store that can
// fail.
class StateStore {
 public:
  StateStore();

  StateResult<void> set_authentication(const AuthenticationSnapshot& snapshot);
  StateResult<std::optional<AuthenticationSnapshot>> get_authentication() const;
  StateResult<void> clear_authentication();

  StateResult<void> put_session(const SessionSnapshot& session);
  StateResult<std::optional<SessionSnapshot>> get_session(std::uint64_t session_id) const;
  StateResult<void> remove_session(std::uint64_t session_id);
  StateResult<std::vector<SessionSnapshot>> list_sessions_by_group(std::uint64_t user_id) const;
  // Removes every session whose expiry lies before now; returns how many.
  StateResult<std::uint32_t> purge_expired_sessions();

  StateResult<void> put_device_connection(const DeviceConnectionSnapshot& connection);
  StateResult<std::optional<DeviceConnectionSnapshot>> get_device_connection(std::string_view device_id) const;
  StateResult<void> remove_device_connection(std::string_view device_id);
  StateResult<std::vector<DeviceConnectionSnapshot>> list_device_connections_by_group(std::uint64_t user_id) const;

  StateResult<void> put_key_material(const KeyMaterialSnapshot& material);
  StateResult<std::optional<KeyMaterialSnapshot>> get_key_material(std::string_view key_id) const;
  StateResult<void> remove_key_material(std::string_view key_id);
  StateResult<std::vector<KeyMaterialSnapshot>> list_key_material() const;

 private:
  struct Records;
  std::shared_ptr<Records> records_;
};

}  // namespace harborvale::accounts

template <>
struct fmt::formatter<harborvale::accounts::StorageError> : fmt::formatter<std::string_view> {
  auto format(const harborvale::accounts::StorageError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
