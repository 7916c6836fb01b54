#pragma once

// The client's configuration record: four sections with built-in defaults, a
// validation with fixed messages, and a TOML text form. At start-up the client
// only validates the defaults; reading and writing TOML is library interface.

#include <harborvale/config/config_error.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace harborvale::config {

struct TransportConfig {
  std::string server_url = "ws://127.0.0.1:8080";
  std::uint64_t connect_timeout_ms = 5000;
  bool operator==(const TransportConfig&) const = default;
};

struct DisplayConfig {
  bool fullscreen_on_connect = false;
  std::uint8_t preferred_quality = 80;
  bool operator==(const DisplayConfig&) const = default;
};

struct ReconnectConfig {
  bool enabled = true;
  std::uint32_t max_attempts = 5;
  std::uint64_t base_delay_ms = 500;
  bool operator==(const ReconnectConfig&) const = default;
};

struct ClipboardConfig {
  bool sync_enabled = true;
  bool operator==(const ClipboardConfig&) const = default;
};

struct AppConfig {
  TransportConfig transport;
  DisplayConfig display;
  ReconnectConfig reconnect;
  ClipboardConfig clipboard;

  bool operator==(const AppConfig&) const = default;

  // The built-in record (every field at its default).
  static AppConfig defaults() { return AppConfig{}; }

  // Checks the rules in a fixed order and reports the first that fails.
  std::expected<void, ConfigError> validate() const;

  // Reads a record from TOML text (Parse), then validates it (Validation).
  static std::expected<AppConfig, ConfigError> from_toml_str(std::string_view text);

  // Reads the whole file as UTF-8 (Io), then as `from_toml_str`.
  static std::expected<AppConfig, ConfigError> load(const std::filesystem::path& path);

  // Writes the record as TOML without validating it. Fails (Parse) only for a
  // 64-bit value that TOML's signed integers cannot hold.
  std::expected<std::string, ConfigError> to_toml_string() const;
};

}  // namespace harborvale::config
