#include "harborvale/server/settings.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "harborvale/base/text.hpp"

namespace harborvale::server {
namespace {

// The server alone reads its environment, here; it does not link the client
// platform layer (and with it X11) for this.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void read_into(std::string& setting, const char* name) {
  if (auto value = environment_text(name)) setting = std::move(*value);
}

}  // namespace

std::expected<ServerSettings, std::string> read_server_settings() {
  ServerSettings settings;
  read_into(settings.http_bind, "HARBORVALE_SERVER_BIND");
  read_into(settings.db_path, "HARBORVALE_DB_PATH");
  read_into(settings.relay_bind, "HARBORVALE_RELAY_BIND");
  read_into(settings.update.base_url, "HARBORVALE_UPDATE_BASE_URL");
  settings.update.notes = environment_text("HARBORVALE_UPDATE_NOTES");
  settings.jwt_secret = environment_text("HARBORVALE_JWT_SECRET");
  if (auto list = environment_text("HARBORVALE_TRUSTED_PROXIES")) {
    auto proxies = addresses::TrustedProxies::parse(*list);
    if (!proxies) return std::unexpected(std::move(proxies.error()));
    settings.trusted_proxies = std::move(*proxies);
  }
  if (auto seconds = environment_text("HARBORVALE_RELAY_PING_SECONDS")) {
    auto interval = parse_relay_ping_seconds(*seconds);
    if (!interval) return std::unexpected(std::move(interval.error()));
    settings.relay_ping_interval = *interval;
  }
  return settings;
}

std::expected<std::chrono::seconds, std::string> parse_relay_ping_seconds(std::string_view value) {
  // Digits only: the shared number reader would also take a leading '+'.
  const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
  const auto seconds = digits ? base::parse_u64(value) : std::nullopt;
  if (!seconds || *seconds < 1 || *seconds > static_cast<std::uint64_t>(kMaxRelayPingInterval.count())) {
    return std::unexpected(fmt::format(
        "invalid HARBORVALE_RELAY_PING_SECONDS: \"{}\" is not a whole number of seconds from 1 to {}", value,
        kMaxRelayPingInterval.count()));
  }
  return std::chrono::seconds(*seconds);
}

}  // namespace harborvale::server
