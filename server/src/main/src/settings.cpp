/*
 * Builds ServerSettings from HARBORVALE_* environment variables, keeping each default when a
 * variable is unset. Text values are taken unchanged. The trusted-proxy list and the relay ping
 * interval are parsed, and the first parse error is returned in place of any settings.
 */
#include "harborvale/server/settings.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "harborvale/base/text.hpp"
#include "harborvale/relay_address/relay_ping.hpp"

namespace harborvale::server {
namespace {

// The server alone reads its environment, here; it does not link the client
// platform layer (and with it X11) for this.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 reads as unset, so its setting keeps its default rather than
  // failing start-up.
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
  // These two stay nullopt when unset, while an empty value gives an empty string.
  settings.update.notes = environment_text("HARBORVALE_UPDATE_NOTES");
  settings.jwt_secret = environment_text("HARBORVALE_JWT_SECRET");
  if (auto list = environment_text("HARBORVALE_TRUSTED_PROXIES")) {
    auto proxies = addresses::TrustedProxies::parse(*list);
    if (!proxies) return std::unexpected(std::move(proxies.error()));
    settings.trusted_proxies = std::move(*proxies);
  }
  if (auto seconds = environment_text("HARBORVALE_RELAY_PING_SECONDS")) {
    auto interval = relay_address::parse_relay_ping_seconds(*seconds);
    if (!interval) return std::unexpected(std::move(interval.error()));
    settings.relay_ping_interval = *interval;
  }
  return settings;
}

}  // namespace harborvale::server
