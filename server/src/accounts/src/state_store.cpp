/*
 * An in-memory StateStore holding at most one authentication snapshot plus sessions, device
 * connections and key material, each kept in a map keyed by its id. Every put replaces any record
 * with the same key, every get and list returns copies through the helpers in copies.hpp, and
 * every remove does nothing if the key is absent. Expiry and creation times are Unix milliseconds
 * read from base::unix_ms_now, so an expiry check depends on the moment it is called. All methods
 * work on the Records reached through records_, so handles holding the same pointer see the same
 * data.
 */
#include "harborvale/accounts/state_store.hpp"

#include <map>
#include <unordered_map>

#include "harborvale/base/clock.hpp"
#include "copies.hpp"

namespace harborvale::accounts {

struct StateStore::Records {
  std::optional<AuthenticationSnapshot> authentication;
  std::unordered_map<std::uint64_t, SessionSnapshot> sessions;
  // Ordered: key texts come from outside, and an ordered map gives them no hash to collide on.
  std::map<std::string, DeviceConnectionSnapshot, std::less<>> device_connections;
  std::map<std::string, KeyMaterialSnapshot, std::less<>> key_material;
};

namespace {

using detail::copies_where;
using detail::find_copy;

// Strictly earlier than the current time in milliseconds, so a record whose expiry equals now is
// not yet expired.
bool before_now(std::uint64_t ms) { return ms < base::unix_ms_now(); }

auto in_group(std::uint64_t user_id) {
  // Matches any record type that has a user_id field, so sessions and device connections share one
  // filter.
  return [user_id](const auto& record) { return record.user_id == user_id; };
}

template <typename Map, typename Key>
void erase_key(Map& map, const Key& key) {
  // Looks the key up first, so removing an absent key leaves the map untouched and is not an
  // error.
  if (const auto it = map.find(key); it != map.end()) map.erase(it);
}

}  // namespace

// created_at_ms is the wall-clock time of construction, not a value the caller passes in.
SessionSnapshot::SessionSnapshot(std::uint64_t session_id, std::uint64_t user_id, std::string_view access_token,
                                 std::string_view refresh_token, std::uint64_t device_id,
                                 std::uint64_t expires_at_ms)
    : access_token(access_token),
      refresh_token(refresh_token),
      session_id(session_id),
      user_id(user_id),
      device_id(device_id),
      expires_at_ms(expires_at_ms),
      created_at_ms(base::unix_ms_now()) {}

// Reads the clock on every call, so the same snapshot can change from unexpired to expired between
// calls.
bool SessionSnapshot::is_expired() const { return before_now(expires_at_ms); }

AuthenticationSnapshot::AuthenticationSnapshot(std::string_view user_id, std::string_view email,
                                               std::string_view access_token, std::uint64_t access_expires_at_ms,
                                               std::string_view refresh_token, std::uint64_t refresh_expires_at_ms)
    : user_id(user_id),
      email(email),
      access_token(access_token),
      refresh_token(refresh_token),
      access_expires_at_ms(access_expires_at_ms),
      refresh_expires_at_ms(refresh_expires_at_ms),
      created_at_ms(base::unix_ms_now()),
      updated_at_ms(base::unix_ms_now()) {}

// The first check tests the access token's expiry and the second the refresh token's.
bool AuthenticationSnapshot::is_first_expired() const { return before_now(access_expires_at_ms); }
bool AuthenticationSnapshot::is_second_expired() const { return before_now(refresh_expires_at_ms); }

DeviceConnectionSnapshot::DeviceConnectionSnapshot(std::string_view device_id, std::uint64_t user_id, bool online)
    : device_id(device_id), user_id(user_id), connected_at_ms(base::unix_ms_now()), online(online) {}

KeyMaterialSnapshot::KeyMaterialSnapshot(std::string_view key_id, std::string_view material)
    : key_id(key_id), material(material), created_at_ms(base::unix_ms_now()) {}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::InvalidInput: return "Invalid input";
    case Kind::NotFound: return "Not found";
    case Kind::Conflict: return "Conflict";
    case Kind::SerializationFailed: return "Serialization failed";
    case Kind::DeserializationFailed: return "Deserialization failed";
    // Io is the only kind whose message includes the stored detail.
    case Kind::Io: return "IO error: " + detail_;
  }
  return "unknown storage error";
}

// The records are allocated once here and owned through a shared pointer.
StateStore::StateStore() : records_(std::make_shared<Records>()) {}

StateResult<void> StateStore::set_authentication(const AuthenticationSnapshot& snapshot) {
  auto& r = *records_;
  // Replaces any earlier snapshot; at most one authentication record is kept.
  r.authentication = snapshot;
  return {};
}

StateResult<std::optional<AuthenticationSnapshot>> StateStore::get_authentication() const {
  const auto& r = *records_;
  return r.authentication;
}

StateResult<void> StateStore::clear_authentication() {
  auto& r = *records_;
  r.authentication.reset();
  return {};
}

StateResult<void> StateStore::put_session(const SessionSnapshot& session) {
  auto& r = *records_;
  // Keyed by session_id, so putting a snapshot with an existing id overwrites that session.
  r.sessions.insert_or_assign(session.session_id, session);
  return {};
}

StateResult<std::optional<SessionSnapshot>> StateStore::get_session(std::uint64_t session_id) const {
  const auto& r = *records_;
  return find_copy(r.sessions, session_id);
}

StateResult<void> StateStore::remove_session(std::uint64_t session_id) {
  auto& r = *records_;
  erase_key(r.sessions, session_id);
  return {};
}

StateResult<std::vector<SessionSnapshot>> StateStore::list_sessions_by_group(std::uint64_t user_id) const {
  const auto& r = *records_;
  return copies_where(r.sessions, in_group(user_id));
}

// Removes every session expired at the moment its entry is visited and returns how many were
// removed.
StateResult<std::uint32_t> StateStore::purge_expired_sessions() {
  auto& r = *records_;
  std::uint32_t removed = 0;
  auto& sessions = r.sessions;
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second.is_expired()) {
      // erase returns the next iterator, so the loop advances only on the else branch and skips no
      // entry.
      it = sessions.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

StateResult<void> StateStore::put_device_connection(const DeviceConnectionSnapshot& connection) {
  auto& r = *records_;
  // Keyed by the device id text; a later put for the same device replaces the earlier snapshot,
  // including its connected_at_ms.
  r.device_connections.insert_or_assign(connection.device_id, connection);
  return {};
}

StateResult<std::optional<DeviceConnectionSnapshot>> StateStore::get_device_connection(
    std::string_view device_id) const {
  const auto& r = *records_;
  return find_copy(r.device_connections, device_id);
}

StateResult<void> StateStore::remove_device_connection(std::string_view device_id) {
  auto& r = *records_;
  erase_key(r.device_connections, device_id);
  return {};
}

StateResult<std::vector<DeviceConnectionSnapshot>> StateStore::list_device_connections_by_group(
    std::uint64_t user_id) const {
  const auto& r = *records_;
  return copies_where(r.device_connections, in_group(user_id));
}

StateResult<void> StateStore::put_key_material(const KeyMaterialSnapshot& material) {
  auto& r = *records_;
  // Keyed by key_id text; storing again under the same id replaces the material.
  r.key_material.insert_or_assign(material.key_id, material);
  return {};
}

StateResult<std::optional<KeyMaterialSnapshot>> StateStore::get_key_material(std::string_view key_id) const {
  const auto& r = *records_;
  return find_copy(r.key_material, key_id);
}

StateResult<void> StateStore::remove_key_material(std::string_view key_id) {
  auto& r = *records_;
  erase_key(r.key_material, key_id);
  return {};
}

StateResult<std::vector<KeyMaterialSnapshot>> StateStore::list_key_material() const {
  const auto& r = *records_;
  // The predicate accepts every record, so this returns all key material in ascending key_id
  // order.
  return copies_where(r.key_material, [](const auto&) { return true; });
}

}  // namespace harborvale::accounts
