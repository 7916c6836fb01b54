#pragma once

// The control API's users, devices and sessions, in memory only. A plain
// repository: it checks nothing about the records (the account logic
// does), hands out copies and takes whole records back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harborvale/accounts/app_error.hpp"

namespace harborvale::accounts {

using Time = std::chrono::system_clock::time_point;

struct StoredUser {
  std::uint64_t id = 0;
  std::string email;          // normalised: trimmed, lower case
  std::string password_hash;  // PHC text
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  Time created_at;

  friend bool operator==(const StoredUser&, const StoredUser&) = default;
};

struct DeviceInfo {
  std::string device_name;
  std::string hostname;
  std::string operating_system;  // "Windows", "Linux" or "MacOS"
  std::string architecture;      // "X86_64" or "AArch64"
  std::string cpu_model;
  std::string app_version;
  std::uint64_t memory_mb = 0;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct StoredDevice {
  std::uint64_t id = 0;
  std::uint64_t owner_user_id = 0;
  DeviceInfo info;
  Time created_at;
  std::optional<Time> last_seen;  // set by each heartbeat
  bool online = false;            // set by the first heartbeat, never cleared

  friend bool operator==(const StoredDevice&, const StoredDevice&) = default;
};

struct StoredSession {
  std::uint64_t id = 0;
  std::uint64_t owner_user_id = 0;
  std::uint64_t device_id = 0;
  Time created_at;
  Time expires_at;
  std::optional<Time> closed_at;
  bool closed = false;

  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

// Handle on one shared store: copies see the same records. Used by one thread
// (the HTTP thread), so nothing locks it; operations keep their AppResult for
// a store that can fail. IDs count from 1 per table and are never reused.
class AccountStore {
 public:
  AccountStore();

  // Adds the user under the next user ID and indexes `email` to it (replacing
  // an index entry for the same address). Both tokens start absent.
  AppResult<StoredUser> create_user(std::string_view email, std::string_view password_hash, Time created_at);
  // Stores the record under its own `id`; the e-mail index is left alone.
  AppResult<void> update_user(const StoredUser& user);
  AppResult<std::optional<StoredUser>> get_user(std::uint64_t id) const;
  // Exact byte match on the indexed address.
  AppResult<std::optional<StoredUser>> find_user_by_email(std::string_view email) const;
  AppResult<std::size_t> user_count() const;

  AppResult<StoredDevice> create_device(std::uint64_t owner_user_id, const DeviceInfo& info, Time created_at);
  AppResult<void> update_device(const StoredDevice& device);
  AppResult<std::optional<StoredDevice>> get_device(std::uint64_t id) const;
  // Oldest first; as costly as the user's own devices, whatever the total.
  AppResult<std::vector<StoredDevice>> list_user_devices(std::uint64_t owner_user_id) const;

  AppResult<StoredSession> create_session(std::uint64_t owner_user_id, std::uint64_t device_id, Time created_at,
                                          Time expires_at);
  AppResult<void> update_session(const StoredSession& session);
  // No expiry check.
  AppResult<std::optional<StoredSession>> get_session(std::uint64_t id) const;
  // Oldest first; as costly as the user's own sessions, whatever the total.
  AppResult<std::vector<StoredSession>> list_user_sessions(std::uint64_t owner_user_id) const;
  // Forgets the session; nothing happens for an ID that no session has.
  AppResult<void> remove_session(std::uint64_t id);

 private:
  struct Tables;
  std::shared_ptr<Tables> tables_;
};

}  // namespace harborvale::accounts
