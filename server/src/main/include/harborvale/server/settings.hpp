#pragma once

// The server's settings. They come from the environment only, read once at
// start-up and passed down from here. A variable that is unset or not valid
// UTF-8 counts as absent; a set value is used unchanged, even empty.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/addresses/trusted_proxies.hpp"
#include "harborvale/server_api/update_manifest.hpp"

namespace harborvale::server {

struct ServerSettings {
  std::string http_bind = "0.0.0.0:7878";               // HARBORVALE_SERVER_BIND
  std::string db_path = "./data/harborvale.sqlite3";    // HARBORVALE_DB_PATH
  std::string relay_bind = "0.0.0.0:7879";              // HARBORVALE_RELAY_BIND
  server_api::UpdateSettings update{"http://127.0.0.1:8090", std::nullopt};
  // HARBORVALE_UPDATE_BASE_URL and HARBORVALE_UPDATE_NOTES above.
  std::optional<std::string> jwt_secret;                // HARBORVALE_JWT_SECRET
  addresses::TrustedProxies trusted_proxies;            // HARBORVALE_TRUSTED_PROXIES
  // How often the relay pings the connections it holds; unset, the relay's
  // own interval. The receive deadline follows from it.
  std::optional<std::chrono::seconds> relay_ping_interval;  // HARBORVALE_RELAY_PING_SECONDS
};

// Reads every setting from the process environment. Error: the text of a
// setting that cannot be read (TrustedProxies::parse's, relay_address::parse_relay_ping_seconds's).
std::expected<ServerSettings, std::string> read_server_settings();

}  // namespace harborvale::server
