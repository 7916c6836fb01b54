/*
 * Names the platform enums and builds checked DeviceFingerprint and SessionSummary values. Each
 * create returns the first ProtocolError it finds, or else a fully filled value.
 */
#include "harborvale/protocol/device.hpp"

#include "harborvale/base/text.hpp"

#include <utility>

namespace harborvale::protocol {

std::string_view name_of(OperatingSystem os) noexcept {
  switch (os) {
    case OperatingSystem::Windows: return "Windows";
    case OperatingSystem::Linux: return "Linux";
    case OperatingSystem::MacOS: return "MacOS";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an out-of-range
  // integer, and the name is then empty.
  return "";
}

std::string_view name_of(PlatformArchitecture arch) noexcept {
  switch (arch) {
    case PlatformArchitecture::X86_64: return "X86_64";
    case PlatformArchitecture::AArch64: return "AArch64";
  }
  return "";
}

std::expected<DeviceFingerprint, ProtocolError> DeviceFingerprint::create(
    std::string device_name, std::string hostname, OperatingSystem operating_system,
    PlatformArchitecture architecture, std::uint64_t memory_mb, std::string_view cpu_model,
    std::string_view app_version, ScreenMetrics screen) {
  // The checks run in this order, so a fingerprint with both a blank hostname and zero memory
  // reports only "hostname". Blankness is whatever base::is_blank decides.
  if (base::is_blank(device_name)) return std::unexpected(ProtocolError::invalid_payload("device name"));
  if (base::is_blank(hostname)) return std::unexpected(ProtocolError::invalid_payload("hostname"));
  if (base::is_blank(cpu_model)) return std::unexpected(ProtocolError::invalid_payload("cpu model"));
  if (base::is_blank(app_version)) return std::unexpected(ProtocolError::invalid_payload("app version"));
  // Memory of zero megabytes is refused; the screen metrics are copied in unchecked.
  if (memory_mb == 0) return std::unexpected(ProtocolError::invalid_payload("memory"));
  return DeviceFingerprint{
      .device_name = std::move(device_name),
      .hostname = std::move(hostname),
      .operating_system = operating_system,
      .architecture = architecture,
      .memory_mb = memory_mb,
      .cpu_model = std::string(cpu_model),
      .app_version = std::string(app_version),
      .screen = screen,
  };
}

std::expected<SessionSummary, ProtocolError> SessionSummary::create(std::string session_id, std::string user_id,
                                                                    std::string device_id,
                                                                    std::uint64_t started_at_unix_ms,
                                                                    std::uint64_t expires_at_unix_ms) {
  // Equal times also count as invalid: a start of 1000 and an expiry of 1000 are refused. The
  // three identifier texts are stored with no blank check.
  if (started_at_unix_ms >= expires_at_unix_ms) {
    return std::unexpected(ProtocolError::invalid_payload("session expiration"));
  }
  // A new summary always starts Active and has no close time.
  return SessionSummary{
      .session_id = std::move(session_id),
      .user_id = std::move(user_id),
      .device_id = std::move(device_id),
      .started_at_unix_ms = started_at_unix_ms,
      .expires_at_unix_ms = expires_at_unix_ms,
      .state = SessionState::Active,
      .closed_at_unix_ms = std::nullopt,
  };
}

}  // namespace harborvale::protocol
