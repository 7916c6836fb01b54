#pragma once

// The server's settings. They come from the environment only, read once at
// start-up and passed down from here. A variable that is unset or not valid
// UTF-8 counts as absent; a set value is used unchanged, even empty.

#include <optional>
#include <string>

#include "harborvale/server_api/update_manifest.hpp"

namespace harborvale::server {

struct ServerSettings {
  std::string http_bind = "0.0.0.0:7878";               // HARBORVALE_SERVER_BIND
  std::string db_path = "./data/harborvale.sqlite3";    // HARBORVALE_DB_PATH
  std::string relay_bind = "0.0.0.0:7879";              // HARBORVALE_RELAY_BIND
  server_api::UpdateSettings update{"http://127.0.0.1:8090", std::nullopt};
  // HARBORVALE_UPDATE_BASE_URL and HARBORVALE_UPDATE_NOTES above.
  std::optional<std::string> jwt_secret;                // HARBORVALE_JWT_SECRET
};

// Reads every setting from the process environment.
ServerSettings read_server_settings();

}  // namespace harborvale::server
