#pragma once

// The description of a device and the library's session records.

#include "harborvale/protocol/error.hpp"
#include "harborvale/protocol/ids.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::protocol {

// Declaration order is the variant index on the relay.
enum class OperatingSystem : std::uint32_t { Windows = 0, Linux = 1, MacOS = 2 };
enum class PlatformArchitecture : std::uint32_t { X86_64 = 0, AArch64 = 1 };

inline constexpr std::uint32_t kOperatingSystemCount = 3;
inline constexpr std::uint32_t kPlatformArchitectureCount = 2;

// "Windows", "Linux", "MacOS"; "X86_64", "AArch64".
std::string_view name_of(OperatingSystem os) noexcept;
std::string_view name_of(PlatformArchitecture arch) noexcept;

struct ScreenMetrics {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t scale_factor_percent = 0;

  friend bool operator==(const ScreenMetrics&, const ScreenMetrics&) = default;
};

// Fields in declaration order, which is also their order on both wires.
// Readers build it field by field without validation; `create` validates.
struct DeviceFingerprint {
  std::string device_name;
  std::string hostname;
  OperatingSystem operating_system = OperatingSystem::Windows;
  PlatformArchitecture architecture = PlatformArchitecture::X86_64;
  std::uint64_t memory_mb = 0;
  std::string cpu_model;
  std::string app_version;
  ScreenMetrics screen;

  // Refuses, in this order: a blank device name ("device name"), hostname
  // ("hostname"), cpu model ("cpu model"), app version ("app version"), and a
  // memory of 0 ("memory"), each as InvalidPayload. The screen is not tested.
  static std::expected<DeviceFingerprint, ProtocolError> create(
      std::string device_name, std::string hostname, OperatingSystem operating_system,
      PlatformArchitecture architecture, std::uint64_t memory_mb, std::string_view cpu_model,
      std::string_view app_version, ScreenMetrics screen);

  friend bool operator==(const DeviceFingerprint&, const DeviceFingerprint&) = default;
};

// No program builds or reads the session records below; they are part of the
// library's interface for later use.

enum class SessionState { Active, Closed, Expired };

struct SessionSummary {
  std::string session_id;
  std::string user_id;
  std::string device_id;
  std::uint64_t started_at_unix_ms = 0;
  std::uint64_t expires_at_unix_ms = 0;
  SessionState state = SessionState::Active;
  std::optional<std::uint64_t> closed_at_unix_ms;

  // Refuses an expiration that is not after the start ("session expiration").
  static std::expected<SessionSummary, ProtocolError> create(std::string session_id, std::string user_id,
                                                             std::string device_id,
                                                             std::uint64_t started_at_unix_ms,
                                                             std::uint64_t expires_at_unix_ms);

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

struct DeviceSummary {
  DeviceId device_id;
  std::string device_name;
  OperatingSystem operating_system = OperatingSystem::Windows;
  bool online = false;
  std::uint64_t last_seen_unix_ms = 0;

  friend bool operator==(const DeviceSummary&, const DeviceSummary&) = default;
};

}  // namespace harborvale::protocol
