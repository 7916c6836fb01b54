/*
 * Tests StateStore. Its records are keyed by ID or text, replaced by a later put under the same
 * key and listed by group, and removing a missing key succeeds. Sessions and the single
 * authentication record carry millisecond times from base::unix_ms_now, which are checked against
 * their expiry. The last test pins the display texts of StorageError.
 */
#include <gtest/gtest.h>

#include "harborvale/accounts/state_store.hpp"
#include "harborvale/base/clock.hpp"

namespace harborvale::accounts {

namespace {

// One hour in milliseconds, the unit that unix_ms_now uses.
constexpr std::uint64_t kHour = 3'600'000;

TEST(StateStore, NewStoreIsEmpty) {
  StateStore store;
  EXPECT_EQ(store.get_authentication().value(), std::nullopt);
  EXPECT_EQ(store.get_session(1).value(), std::nullopt);
  EXPECT_EQ(store.get_device_connection("d").value(), std::nullopt);
  EXPECT_EQ(store.get_key_material("k").value(), std::nullopt);
  EXPECT_TRUE(store.list_sessions_by_group(1).value().empty());
  EXPECT_TRUE(store.list_device_connections_by_group(1).value().empty());
  EXPECT_TRUE(store.list_key_material().value().empty());
  // Purging an empty store removes nothing and reports 0.
  EXPECT_EQ(store.purge_expired_sessions().value(), 0U);
}

TEST(StateStore, SessionsAreKeyedAndGrouped) {
  StateStore store;
  const auto later = base::unix_ms_now() + kHour;
  // The snapshot stamps its creation time when it is built, so that time cannot be earlier than
  // this reading.
  const auto before = base::unix_ms_now();
  // The fifth argument is the device ID, as the check on session 8 shows; a new snapshot has no
  // closing time.
  const SessionSnapshot first(7, 1, "a1", "r1", 3, later);
  EXPECT_GE(first.created_at_ms, before);
  EXPECT_FALSE(first.closed_at_ms.has_value());
  ASSERT_TRUE(store.put_session(first).has_value());
  // This put uses the same key 7 and group 1, so it replaces the first and the group lists one
  // session, the second.
  const SessionSnapshot second(7, 1, "a2", "r2", 3, later);
  store.put_session(second).value();
  store.put_session(SessionSnapshot(8, 2, "b", "s", 4, later)).value();

  EXPECT_EQ(store.get_session(7).value(), second);
  const auto group = store.list_sessions_by_group(1).value();
  ASSERT_EQ(group.size(), 1U);
  EXPECT_EQ(group[0], second);

  ASSERT_TRUE(store.remove_session(7).has_value());
  // Removing a missing session succeeds.
  ASSERT_TRUE(store.remove_session(99).has_value());
  EXPECT_EQ(store.get_session(7).value(), std::nullopt);
  EXPECT_EQ(store.get_session(8).value()->device_id, 4U);
}

TEST(StateStore, PurgeRemovesOnlyExpiredSessions) {
  StateStore store;
  const auto now = base::unix_ms_now();
  // An expiry one millisecond ago already counts as expired.
  const SessionSnapshot past(1, 1, "a", "r", 1, now - 1);
  const SessionSnapshot future(2, 1, "a", "r", 1, now + kHour);
  EXPECT_TRUE(past.is_expired());
  EXPECT_FALSE(future.is_expired());
  store.put_session(past).value();
  store.put_session(future).value();
  // Only the past session is removed, and a second purge finds nothing.
  EXPECT_EQ(store.purge_expired_sessions().value(), 1U);
  EXPECT_EQ(store.get_session(1).value(), std::nullopt);
  EXPECT_TRUE(store.get_session(2).value().has_value());
  EXPECT_EQ(store.purge_expired_sessions().value(), 0U);
}

TEST(StateStore, AuthenticationIsOneRecord) {
  StateStore store;
  const auto now = base::unix_ms_now();
  // The first expiry is a millisecond past and the second an hour ahead, so only the first reads
  // as expired.
  const AuthenticationSnapshot auth("1", "a@x", "access", now - 1, "refresh", now + kHour);
  EXPECT_TRUE(auth.is_first_expired());
  EXPECT_FALSE(auth.is_second_expired());
  EXPECT_GE(auth.updated_at_ms, auth.created_at_ms);
  store.set_authentication(auth).value();
  EXPECT_EQ(store.get_authentication().value(), auth);
  const AuthenticationSnapshot replacement("2", "b@x", "a", now, "r", now);
  // A later set replaces the whole record, and clearing leaves none.
  store.set_authentication(replacement).value();
  EXPECT_EQ(store.get_authentication().value(), replacement);
  store.clear_authentication().value();
  EXPECT_EQ(store.get_authentication().value(), std::nullopt);
}

TEST(StateStore, DeviceConnectionsAndKeyMaterialByText) {
  StateStore store;
  const DeviceConnectionSnapshot pc("pc", 1, true);
  // A connection built with only an ID, a group and a flag has no last-seen time, session or
  // remote ID.
  EXPECT_FALSE(pc.last_seen_ms || pc.session_id || pc.remote_id);
  store.put_device_connection(pc).value();
  store.put_device_connection(DeviceConnectionSnapshot("phone", 2, false)).value();
  EXPECT_EQ(store.get_device_connection("pc").value(), pc);
  const auto group = store.list_device_connections_by_group(2).value();
  ASSERT_EQ(group.size(), 1U);
  EXPECT_EQ(group[0].device_id, "phone");
  store.remove_device_connection("pc").value();
  // Removing a missing connection succeeds.
  store.remove_device_connection("nothing").value();
  EXPECT_EQ(store.get_device_connection("pc").value(), std::nullopt);

  store.put_key_material(KeyMaterialSnapshot("k1", "m1")).value();
  // A second put under "k1" replaces its material, so the list still counts two keys.
  store.put_key_material(KeyMaterialSnapshot("k1", "m2")).value();
  store.put_key_material(KeyMaterialSnapshot("k2", "m3")).value();
  EXPECT_EQ(store.get_key_material("k1").value()->material, "m2");
  EXPECT_EQ(store.list_key_material().value().size(), 2U);
  store.remove_key_material("k1").value();
  EXPECT_EQ(store.list_key_material().value().size(), 1U);
}

TEST(StorageError, DisplayTexts) {
  using K = StorageError::Kind;
  // Each kind prints a fixed text, and io adds its detail after "IO error: ".
  const std::pair<StorageError, std::string_view> cases[] = {
      {K::InvalidInput, "Invalid input"},
      {K::NotFound, "Not found"},
      {K::Conflict, "Conflict"},
      {K::SerializationFailed, "Serialization failed"},
      {K::DeserializationFailed, "Deserialization failed"},
      {StorageError::io("disk full"), "IO error: disk full"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(fmt::format("{}", error), text);
}

}  // namespace
}  // namespace harborvale::accounts
