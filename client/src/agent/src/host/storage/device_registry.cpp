#include "harborvale/host/device_registry.hpp"

namespace harborvale::host {
namespace {

std::unexpected<HostError> storage_unavailable() {
  return std::unexpected(HostError{HostError::Kind::StorageUnavailable, {}});
}

}  // namespace

DeviceRegistry::DeviceRegistry() : state_(std::make_shared<base::Guarded<State>>()) {}

std::expected<DeviceRecord, HostError> DeviceRegistry::register_device(
    std::string owner, protocol::DeviceFingerprint fingerprint, std::uint32_t protocol_version,
    std::uint32_t capabilities) {
  auto state = state_->lock();
  if (!state) return storage_unavailable();
  std::string id = fingerprint.hostname;
  if ((*state)->devices.contains(id)) {
    return std::unexpected(HostError{HostError::Kind::DeviceAlreadyRegistered, {}});
  }
  DeviceRecord record;
  record.device_id = protocol::DeviceId::unchecked(id);
  record.owner = std::move(owner);
  record.fingerprint = std::move(fingerprint);
  record.registration = (*state)->registrations + 1;
  record.protocol_version = protocol_version;
  record.capabilities = capabilities;
  (*state)->devices.emplace(std::move(id), record);
  (*state)->registrations += 1;
  return record;
}

std::expected<DeviceRecord, HostError> DeviceRegistry::set_state(const std::string& device_id,
                                                                 DeviceState new_state) {
  auto state = state_->lock();
  if (!state) return storage_unavailable();
  auto it = (*state)->devices.find(device_id);
  if (it == (*state)->devices.end()) {
    return std::unexpected(HostError{HostError::Kind::DeviceNotFound, {}});
  }
  it->second.state = std::move(new_state);
  return it->second;
}

std::expected<void, HostError> DeviceRegistry::upsert(DeviceRecord record) {
  auto state = state_->lock();
  if (!state) return storage_unavailable();
  std::string id = record.device_id.as_str();
  (*state)->devices.insert_or_assign(std::move(id), std::move(record));
  return {};
}

std::expected<std::optional<DeviceRecord>, HostError> DeviceRegistry::get(
    const std::string& device_id) {
  auto state = state_->lock();
  if (!state) return storage_unavailable();
  auto it = (*state)->devices.find(device_id);
  if (it == (*state)->devices.end()) return std::nullopt;
  return it->second;
}

std::expected<std::vector<DeviceRecord>, HostError> DeviceRegistry::list() {
  auto state = state_->lock();
  if (!state) return storage_unavailable();
  std::vector<DeviceRecord> records;
  records.reserve((*state)->devices.size());
  for (const auto& [id, record] : (*state)->devices) records.push_back(record);
  return records;
}

std::expected<std::uint64_t, HostError> DeviceRegistry::registrations() {
  auto state = state_->lock();
  if (!state) return storage_unavailable();
  return (*state)->registrations;
}

void DeviceRegistry::poison() { state_->poison(); }

}  // namespace harborvale::host
