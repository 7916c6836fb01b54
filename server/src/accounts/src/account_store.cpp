#include "account_store_shared.hpp"
#include "copies.hpp"

namespace harborvale::accounts {
namespace {

using detail::copies_where;
using detail::find_copy;

const AppError kUnavailable = AppError::Kind::StorageUnavailable;

auto owned_by(std::uint64_t owner_user_id) {
  return [owner_user_id](const auto& record) { return record.owner_user_id == owner_user_id; };
}

}  // namespace

AccountStore::AccountStore() : shared_(std::make_shared<Shared>()) {}

AppResult<StoredUser> AccountStore::create_user(std::string_view email, std::string_view password_hash,
                                                Time created_at) {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  auto& t = **tables;
  StoredUser user{++t.next_user_id, std::string(email), std::string(password_hash), std::nullopt, std::nullopt,
                  created_at};
  t.user_ids_by_email.insert_or_assign(user.email, user.id);
  t.users.insert_or_assign(user.id, user);
  return user;
}

AppResult<void> AccountStore::update_user(const StoredUser& user) {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  (*tables)->users.insert_or_assign(user.id, user);
  return {};
}

AppResult<std::optional<StoredUser>> AccountStore::get_user(std::uint64_t id) const {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  return find_copy((*tables)->users, id);
}

AppResult<std::optional<StoredUser>> AccountStore::find_user_by_email(std::string_view email) const {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  const auto& t = **tables;
  const auto it = t.user_ids_by_email.find(email);
  if (it == t.user_ids_by_email.end()) return std::nullopt;
  return find_copy(t.users, it->second);
}

AppResult<std::size_t> AccountStore::user_count() const {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  return (**tables).users.size();
}

AppResult<StoredDevice> AccountStore::create_device(std::uint64_t owner_user_id, const DeviceInfo& info,
                                                    Time created_at) {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  auto& t = **tables;
  StoredDevice device{++t.next_device_id, owner_user_id, info, created_at, std::nullopt, false};
  t.devices.insert_or_assign(device.id, device);
  return device;
}

AppResult<void> AccountStore::update_device(const StoredDevice& device) {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  (*tables)->devices.insert_or_assign(device.id, device);
  return {};
}

AppResult<std::optional<StoredDevice>> AccountStore::get_device(std::uint64_t id) const {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  return find_copy((*tables)->devices, id);
}

AppResult<std::vector<StoredDevice>> AccountStore::list_user_devices(std::uint64_t owner_user_id) const {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  return copies_where((*tables)->devices, owned_by(owner_user_id));
}

AppResult<StoredSession> AccountStore::create_session(std::uint64_t owner_user_id, std::uint64_t device_id,
                                                      Time created_at, Time expires_at) {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  auto& t = **tables;
  StoredSession session{++t.next_session_id, owner_user_id, device_id, created_at, expires_at, std::nullopt, false};
  t.sessions.insert_or_assign(session.id, session);
  return session;
}

AppResult<void> AccountStore::update_session(const StoredSession& session) {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  (*tables)->sessions.insert_or_assign(session.id, session);
  return {};
}

AppResult<std::optional<StoredSession>> AccountStore::get_session(std::uint64_t id) const {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  return find_copy((*tables)->sessions, id);
}

AppResult<std::vector<StoredSession>> AccountStore::list_user_sessions(std::uint64_t owner_user_id) const {
  auto tables = shared_->tables.lock();
  if (!tables) return std::unexpected(kUnavailable);
  return copies_where((*tables)->sessions, owned_by(owner_user_id));
}

}  // namespace harborvale::accounts
