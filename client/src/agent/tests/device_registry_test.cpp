#include "harborvale/host/device_registry.hpp"

#include "harborvale/host/host_services.hpp"

#include <gtest/gtest.h>

namespace harborvale::host {
namespace {

protocol::DeviceFingerprint fingerprint(std::string hostname, std::string name = "PC") {
  return protocol::DeviceFingerprint::create(std::move(name), std::move(hostname),
                                             protocol::OperatingSystem::Windows,
                                             protocol::PlatformArchitecture::X86_64, 8192,
                                             "cpu", "0.1.0", {1920, 1080, 100})
      .value();
}

TEST(DeviceRegistry, RegistersUnderHostNameOnce) {
  DeviceRegistry registry;
  auto first = registry.register_device("ana", fingerprint("desk-1"), 3, 7);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->device_id.as_str(), "desk-1");
  EXPECT_EQ(first->owner, "ana");
  EXPECT_EQ(first->registration, 1u);
  EXPECT_EQ(first->state, DeviceState{device_state::Pending{}});
  EXPECT_EQ(first->protocol_version, 3u);
  EXPECT_EQ(first->capabilities, 7u);
  EXPECT_FALSE(first->last_seen_unix_ms || first->approved_at_unix_ms || first->trusted);

  auto again = registry.register_device("bia", fingerprint("desk-1", "Other"), 0, 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "device already registered");
  EXPECT_EQ(registry.registrations().value(), 1u);
  EXPECT_EQ(registry.get("desk-1").value()->owner, "ana");

  auto second = registry.register_device("bia", fingerprint("desk-2"), 0, 0);
  EXPECT_EQ(second->registration, 2u);
  EXPECT_EQ(registry.list()->size(), 2u);
}

TEST(DeviceRegistry, UpsertStoresWithoutCountingAndBlocksLaterRegistration) {
  DeviceRegistry registry;
  auto shared = registry;  // copies share one registry
  DeviceRecord record;
  record.device_id = protocol::DeviceId::unchecked("laptop");
  record.owner = "caio";
  record.fingerprint = fingerprint("laptop");
  ASSERT_TRUE(shared.upsert(record));
  EXPECT_EQ(registry.registrations().value(), 0u);
  EXPECT_EQ(registry.get("laptop").value(), record);
  EXPECT_EQ(registry.register_device("x", fingerprint("laptop"), 0, 0).error().kind,
            HostError::Kind::DeviceAlreadyRegistered);
}

TEST(DeviceRegistry, UnknownIdsAndChangedStates) {
  DeviceRegistry registry;
  EXPECT_EQ(registry.get("nope").value(), std::nullopt);
  EXPECT_EQ(registry.set_state("nope", device_state::Active{}).error().display(),
            "device not found");

  ASSERT_TRUE(registry.register_device("ana", fingerprint("desk"), 1, 2));
  auto revoked = registry.set_state("desk", device_state::Revoked{"lost"});
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->state, DeviceState{device_state::Revoked{"lost"}});
  EXPECT_EQ(revoked->owner, "ana");
  EXPECT_EQ(registry.get("desk").value()->state, revoked->state);
}

TEST(DeviceRegistry, PoisonedLockMakesEveryOperationUnavailable) {
  DeviceRegistry registry;
  ASSERT_TRUE(registry.register_device("ana", fingerprint("desk"), 1, 2));
  registry.poison();
  const std::string unavailable = "storage unavailable";
  EXPECT_EQ(registry.register_device("a", fingerprint("b"), 0, 0).error().display(), unavailable);
  EXPECT_EQ(registry.set_state("desk", device_state::Active{}).error().display(), unavailable);
  EXPECT_EQ(registry.upsert(DeviceRecord{}).error().display(), unavailable);
  EXPECT_EQ(registry.get("desk").error().display(), unavailable);
  EXPECT_EQ(registry.list().error().display(), unavailable);
}

TEST(HostServices, BundlesAnEmptyRegistryWithAFreshLog) {
  auto services = HostServices::create();
  EXPECT_TRUE(services.registry.list()->empty());
  EXPECT_TRUE(services.logger.entries().empty());
  EXPECT_TRUE(services.monitor.snapshot().empty());
  for (int i = 0; i < 300; ++i) services.logger.log(logging::LogLevel::Info, "host", "entry");
  EXPECT_EQ(services.logger.entries().size(), 256u);
}

}  // namespace
}  // namespace harborvale::host
