/*
 * Tests AccountStore, which keeps users, devices and sessions in tables that each have their own
 * ID counter, and tests the display texts of AppError. Reads return copies, and a change to a copy
 * only lands through an update call. Copies of the store work on the same tables, and lists select
 * records by their owner.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "harborvale/accounts/account_store.hpp"

namespace harborvale::accounts {

namespace {

// A fixed time point used for every created_at, so that records compare equal field by field.
const Time kT0{std::chrono::seconds(1'700'000'000)};

// Builds a DeviceInfo with the given name and the other six fields fixed.
DeviceInfo device_info(std::string name) {
  return {std::move(name), "host", "Linux", "X86_64", "cpu", "0.1.0", 8192};
}

// Each error kind prints a fixed text: invalid_input puts "invalid input: " before its detail,
// while limit_reached prints its detail alone.
TEST(AppError, DisplayTexts) {
  using K = AppError::Kind;
  const std::pair<AppError, std::string_view> cases[] = {
      {AppError::invalid_input("email"), "invalid input: email"},
      {K::UserAlreadyExists, "user already exists"},
      {K::UserNotFound, "user not found"},
      {K::DeviceNotFound, "device not found"},
      {K::SessionNotFound, "session not found"},
      {K::Unauthorized, "unauthorized"},
      {K::SessionExpired, "session expired"},
      {K::StorageUnavailable, "storage unavailable"},
      {AppError::limit_reached("too many devices"), "too many devices"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(fmt::format("{}", error), text);
}

TEST(AccountStore, EachTableCountsItsOwnIdsFromOne) {
  AccountStore store;
  const auto user = store.create_user("a@x", "phc", kT0).value();
  EXPECT_EQ(user.id, 1U);
  EXPECT_EQ(user.email, "a@x");
  EXPECT_EQ(user.password_hash, "phc");
  EXPECT_EQ(user.created_at, kT0);
  EXPECT_FALSE(user.access_token || user.refresh_token);

  const auto device = store.create_device(1, device_info("pc"), kT0).value();
  EXPECT_EQ(device.id, 1U);
  EXPECT_FALSE(device.online || device.last_seen);
  // A second device is created, so device IDs 1 and 2 both exist before the first session. The
  // session still gets ID 1, since each table counts on its own.
  store.create_device(1, device_info("pc2"), kT0).value();
  const auto session = store.create_session(1, 1, kT0, kT0 + std::chrono::seconds(1800)).value();
  EXPECT_EQ(session.id, 1U);
  EXPECT_FALSE(session.closed || session.closed_at);

  EXPECT_EQ(store.create_user("b@x", "phc", kT0).value().id, 2U);
  EXPECT_EQ(store.get_user(1).value(), user);
  // ID 0 was never handed out, so it reads as an empty optional rather than an error.
  EXPECT_EQ(store.get_user(0).value(), std::nullopt);
  EXPECT_EQ(store.get_device(1).value(), device);
  EXPECT_EQ(store.get_session(1).value(), session);
}

TEST(AccountStore, EmailLookupIsExact) {
  AccountStore store;
  const auto user = store.create_user("ana@example.com", "phc", kT0).value();
  EXPECT_EQ(store.find_user_by_email("ana@example.com").value(), user);
  // Lookups compare the stored bytes, so a different case or a blank around the address finds
  // nothing; normalizing is left to callers.
  for (const char* other : {"Ana@example.com", " ana@example.com", "ana@example.com ", ""}) {
    EXPECT_EQ(store.find_user_by_email(other).value(), std::nullopt) << other;
  }
}

TEST(AccountStore, RecordsAreCopiesUntilWrittenBack) {
  AccountStore store;
  // A copy made before any record exists still sees every later write, so copies share the same
  // tables.
  const AccountStore same = store;
  auto session = store.create_session(4, 9, kT0, kT0).value();
  // Changing the returned record alone leaves the stored session open, as the next check shows.
  session.closed = true;
  session.closed_at = kT0;
  EXPECT_FALSE(same.get_session(session.id).value()->closed);
  ASSERT_TRUE(store.update_session(session).has_value());
  EXPECT_EQ(same.get_session(session.id).value(), session);

  auto user = store.create_user("u@x", "phc", kT0).value();
  user.access_token = "a";
  user.refresh_token = "r";
  ASSERT_TRUE(store.update_user(user).has_value());
  EXPECT_EQ(store.find_user_by_email("u@x").value(), user);

  // Updating an ID that was never created stores the record under that ID.
  StoredDevice stranger{77, 3, device_info("ghost"), kT0, kT0, true};
  ASSERT_TRUE(store.update_device(stranger).has_value());
  EXPECT_EQ(store.get_device(77).value(), stranger);
  // IDs handed out later are unaffected by records stored under IDs of their own.
  EXPECT_EQ(store.create_device(3, device_info("next"), kT0).value().id, 1U);
}

TEST(AccountStore, ListsSelectByOwner) {
  AccountStore store;
  EXPECT_TRUE(store.list_user_devices(1).value().empty());
  for (const char* name : {"a", "b", "c"}) store.create_device(1, device_info(name), kT0).value();
  store.create_device(2, device_info("other"), kT0).value();
  const auto names = [&](std::uint64_t owner) {
    std::vector<std::string> out;
    const auto devices = store.list_user_devices(owner).value();
    for (const auto& d : devices) out.push_back(d.info.device_name);
    return out;
  };
  EXPECT_EQ(names(1), (std::vector<std::string>{"a", "b", "c"}));
  // A device written back under another owner moves to that owner's list.
  auto moved = store.get_device(2).value().value();
  moved.owner_user_id = 2;
  store.update_device(moved).value();
  EXPECT_EQ(names(1), (std::vector<std::string>{"a", "c"}));
  // Owner 2's list shows "b" (ID 2) before "other" (ID 4).
  EXPECT_EQ(names(2), (std::vector<std::string>{"b", "other"}));

  // Sessions 1 and 3 belong to owner 2, on devices 4 and 5.
  store.create_session(2, 4, kT0, kT0).value();
  store.create_session(1, 1, kT0, kT0).value();
  store.create_session(2, 5, kT0, kT0).value();
  const auto devices_of_sessions = [&](std::uint64_t owner) {
    std::vector<std::uint64_t> out;
    const auto sessions = store.list_user_sessions(owner).value();
    for (const auto& s : sessions) out.push_back(s.device_id);
    return out;
  };
  EXPECT_EQ(devices_of_sessions(2), (std::vector<std::uint64_t>{4, 5}));
  store.remove_session(1).value();
  // Removing an ID that has no record succeeds as well.
  store.remove_session(99).value();
  EXPECT_EQ(store.get_session(1).value(), std::nullopt);
  EXPECT_EQ(devices_of_sessions(2), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(devices_of_sessions(1), (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace harborvale::accounts
