#pragma once

// An in-memory registry of devices keyed by their host name, for a host-side
// service. Nothing is kept on disk.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "harborvale/base/guarded.hpp"
#include "harborvale/host/host_error.hpp"
#include "harborvale/protocol/device.hpp"
#include "harborvale/protocol/ids.hpp"

namespace harborvale::host {

namespace device_state {
struct Pending {
  bool operator==(const Pending&) const = default;
};
struct Active {
  bool operator==(const Active&) const = default;
};
struct Revoked {
  std::string reason;
  bool operator==(const Revoked&) const = default;
};
}  // namespace device_state

// A new record starts Pending.
using DeviceState = std::variant<device_state::Pending, device_state::Active, device_state::Revoked>;

struct DeviceRecord {
  protocol::DeviceId device_id;  // the fingerprint's host name
  std::string owner;
  protocol::DeviceFingerprint fingerprint;
  std::uint64_t registration = 0;  // the registry's count after this registration
  DeviceState state;
  std::optional<std::uint64_t> last_seen_unix_ms;
  std::optional<std::uint64_t> approved_at_unix_ms;
  std::uint32_t protocol_version = 0;
  std::uint32_t capabilities = 0;
  bool trusted = false;

  bool operator==(const DeviceRecord&) const = default;
};

// A shared handle: copies refer to the same registry. Every operation holds
// the registry's lock for its whole duration and returns copies; once a holder
// has failed inside the lock, every operation gives StorageUnavailable.
class DeviceRegistry {
 public:
  DeviceRegistry();

  // Registers the device under the fingerprint's host name; DeviceAlreadyRegistered
  // and nothing changes when that name is taken.
  std::expected<DeviceRecord, HostError> register_device(std::string owner,
                                                         protocol::DeviceFingerprint fingerprint,
                                                         std::uint32_t protocol_version,
                                                         std::uint32_t capabilities);
  // Replaces the state of a stored record; DeviceNotFound for an unknown ID.
  std::expected<DeviceRecord, HostError> set_state(const std::string& device_id, DeviceState state);
  // Stores the record under its ID, replacing any; the registration count stays.
  std::expected<void, HostError> upsert(DeviceRecord record);
  std::expected<std::optional<DeviceRecord>, HostError> get(const std::string& device_id);
  std::expected<std::vector<DeviceRecord>, HostError> list();
  std::expected<std::uint64_t, HostError> registrations();

  // Marks the lock poisoned, as a holder failing inside it would.
  void poison();

 private:
  struct State {
    std::unordered_map<std::string, DeviceRecord> devices;
    std::uint64_t registrations = 0;
  };
  std::shared_ptr<base::Guarded<State>> state_;
};

}  // namespace harborvale::host
