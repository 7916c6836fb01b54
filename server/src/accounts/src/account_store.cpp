/*
 * Keeps users, devices and sessions in hash maps keyed by ID, all in one Tables object that copied
 * AccountStore handles share through a shared_ptr. Each create takes its ID by pre-incrementing a
 * per-table counter, so the first ID is 1. Device and session writes go through store_indexed,
 * which keeps the per-owner ID lists in step with the record maps, and listings read back through
 * those lists in ID order.
 */
#include "harborvale/accounts/account_store.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "copies.hpp"

namespace harborvale::accounts {

// Invariant: every ID in devices_by_owner and sessions_by_owner is a key of devices or sessions,
// under the owner that record names; owned_copies looks IDs up with at(), which throws
// std::out_of_range when this breaks.
struct AccountStore::Tables {
  std::unordered_map<std::uint64_t, StoredUser> users;
  // Ordered: addresses come from outside, and an ordered map gives them no hash to collide on.
  std::map<std::string, std::uint64_t, std::less<>> user_ids_by_email;
  std::unordered_map<std::uint64_t, StoredDevice> devices;
  std::unordered_map<std::uint64_t, StoredSession> sessions;
  // The IDs each user owns, oldest first, so that per-user work does not
  // grow with everyone's records.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> devices_by_owner;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> sessions_by_owner;
  std::uint64_t next_user_id = 0;  // the last ID handed out
  std::uint64_t next_device_id = 0;
  std::uint64_t next_session_id = 0;
};

namespace {

using detail::find_copy;

using OwnerIndex = std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>;

// Removes every occurrence of `id` from the owner's list and drops the owner's entry once the list
// is empty, so owners without records leave no empty vectors; an unknown owner is a no-op.
void unindex(OwnerIndex& index, std::uint64_t owner, std::uint64_t id) {
  const auto found = index.find(owner);
  if (found == index.end()) return;
  std::erase(found->second, id);
  if (found->second.empty()) index.erase(found);
}

// operator[] creates the owner's list on first use, and lower_bound keeps it sorted by ID, which
// is oldest first because IDs only grow. A fresh ID lands at the end, while a moved one is placed
// by value: list {3, 7} plus 5 gives {3, 5, 7}.
void index_in_order(OwnerIndex& index, std::uint64_t owner, std::uint64_t id) {
  auto& ids = index[owner];
  ids.insert(std::lower_bound(ids.begin(), ids.end(), id), id);
}

// Stores `record` under its ID, keeping the owner index right when the record
// is new or changes hands.
template <class Record>
void store_indexed(std::unordered_map<std::uint64_t, Record>& records, OwnerIndex& index, const Record& record) {
  const auto found = records.find(record.id);
  if (found == records.end()) {
    index_in_order(index, record.owner_user_id, record.id);
    records.emplace(record.id, record);
    return;
  }
  // Owner changed: the ID leaves the old owner's list and enters the new one at its ID position,
  // so device 4 moved from user 1 to user 2 leaves user 1's listing. An unchanged owner leaves the
  // index untouched.
  if (found->second.owner_user_id != record.owner_user_id) {
    unindex(index, found->second.owner_user_id, record.id);
    index_in_order(index, record.owner_user_id, record.id);
  }
  found->second = record;
}

template <class Record>
std::vector<Record> owned_copies(const std::unordered_map<std::uint64_t, Record>& records, const OwnerIndex& index,
                                 std::uint64_t owner) {
  std::vector<Record> out;
  const auto found = index.find(owner);
  if (found == index.end()) return out;
  // An owner with no entry yields an empty vector; otherwise records come back in list order,
  // oldest first.
  for (const auto id : found->second) out.push_back(records.at(id));
  return out;
}

}  // namespace

AccountStore::AccountStore() : tables_(std::make_shared<Tables>()) {}

AppResult<StoredUser> AccountStore::create_user(std::string_view email, std::string_view password_hash,
                                                Time created_at) {
  auto& t = *tables_;
  // No existing address is looked up here: a second user with the same email takes over the index
  // entry, and the first stays reachable only through get_user.
  StoredUser user{++t.next_user_id, std::string(email), std::string(password_hash), std::nullopt, std::nullopt,
                  created_at};
  t.user_ids_by_email.insert_or_assign(user.email, user.id);
  t.users.insert_or_assign(user.id, user);
  return user;
}

AppResult<void> AccountStore::update_user(const StoredUser& user) {
  auto& t = *tables_;
  t.users.insert_or_assign(user.id, user);
  return {};
}

AppResult<std::optional<StoredUser>> AccountStore::get_user(std::uint64_t id) const {
  const auto& t = *tables_;
  return find_copy(t.users, id);
}

AppResult<std::optional<StoredUser>> AccountStore::find_user_by_email(std::string_view email) const {
  const auto& t = *tables_;
  // The transparent std::less<> comparator lets find search with the string_view directly, without
  // building a std::string.
  const auto it = t.user_ids_by_email.find(email);
  if (it == t.user_ids_by_email.end()) return std::nullopt;
  return find_copy(t.users, it->second);
}

AppResult<std::size_t> AccountStore::user_count() const {
  const auto& t = *tables_;
  return t.users.size();
}

AppResult<StoredDevice> AccountStore::create_device(std::uint64_t owner_user_id, const DeviceInfo& info,
                                                    Time created_at) {
  auto& t = *tables_;
  StoredDevice device{++t.next_device_id, owner_user_id, info, created_at, std::nullopt, false};
  store_indexed(t.devices, t.devices_by_owner, device);
  return device;
}

AppResult<void> AccountStore::update_device(const StoredDevice& device) {
  auto& t = *tables_;
  store_indexed(t.devices, t.devices_by_owner, device);
  return {};
}

AppResult<std::optional<StoredDevice>> AccountStore::get_device(std::uint64_t id) const {
  const auto& t = *tables_;
  return find_copy(t.devices, id);
}

AppResult<std::vector<StoredDevice>> AccountStore::list_user_devices(std::uint64_t owner_user_id) const {
  const auto& t = *tables_;
  return owned_copies(t.devices, t.devices_by_owner, owner_user_id);
}

AppResult<StoredSession> AccountStore::create_session(std::uint64_t owner_user_id, std::uint64_t device_id,
                                                      Time created_at, Time expires_at) {
  auto& t = *tables_;
  StoredSession session{++t.next_session_id, owner_user_id, device_id, created_at, expires_at, std::nullopt, false};
  store_indexed(t.sessions, t.sessions_by_owner, session);
  return session;
}

AppResult<void> AccountStore::update_session(const StoredSession& session) {
  auto& t = *tables_;
  store_indexed(t.sessions, t.sessions_by_owner, session);
  return {};
}

AppResult<std::optional<StoredSession>> AccountStore::get_session(std::uint64_t id) const {
  const auto& t = *tables_;
  return find_copy(t.sessions, id);
}

AppResult<std::vector<StoredSession>> AccountStore::list_user_sessions(std::uint64_t owner_user_id) const {
  const auto& t = *tables_;
  return owned_copies(t.sessions, t.sessions_by_owner, owner_user_id);
}

AppResult<void> AccountStore::remove_session(std::uint64_t id) {
  auto& t = *tables_;
  // The record is read for its owner before erase, since erasing first would leave `found`
  // invalid.
  const auto found = t.sessions.find(id);
  if (found == t.sessions.end()) return {};
  unindex(t.sessions_by_owner, found->second.owner_user_id, id);
  t.sessions.erase(found);
  return {};
}

}  // namespace harborvale::accounts
