// The written TOML form is fixed line by line, so it is produced here rather
// than by toml++'s formatter (whose layout and quoting are its own).

#include <harborvale/config/app_config.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace harborvale::config {
namespace {

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::optional<ConfigError> check_integer(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return ConfigError::parse("out-of-range value for u64 type");
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, ConfigError> AppConfig::to_toml_string() const {
  for (const std::uint64_t value : {transport.connect_timeout_ms, reconnect.base_delay_ms}) {
    if (auto error = check_integer(value)) return std::unexpected(*error);
  }
  return fmt::format(
      "[transport]\n"
      "server_url = {}\n"
      "connect_timeout_ms = {}\n"
      "\n"
      "[display]\n"
      "fullscreen_on_connect = {}\n"
      "preferred_quality = {}\n"
      "\n"
      "[reconnect]\n"
      "enabled = {}\n"
      "max_attempts = {}\n"
      "base_delay_ms = {}\n"
      "\n"
      "[clipboard]\n"
      "sync_enabled = {}\n",
      basic_string(transport.server_url), transport.connect_timeout_ms, display.fullscreen_on_connect,
      display.preferred_quality, reconnect.enabled, reconnect.max_attempts, reconnect.base_delay_ms,
      clipboard.sync_enabled);
}

}  // namespace harborvale::config
