#pragma once

// The HTTP half of the server process: start-up from the settings, then the
// serving loop on the calling thread.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "harborvale/admission/admission.hpp"
#include "harborvale/http/http_server.hpp"
#include "harborvale/server/settings.hpp"

namespace harborvale::server {

// Binds `settings.http_bind`, creates the application state, opens
// `settings.db_path`, hands its bound node secrets to `admission`, prints the
// listening line and serves. Returns only on an error text or when serving ends.
// At most `max_connections` connections are open at once.
std::expected<void, std::string> run_http_server(const ServerSettings& settings, admission::Admission& admission,
                                                 std::size_t max_connections = http::kMaxHttpConnections);

// The HTTP thread's body: an error of run_http_server ends the process with
// "server failed: {}" and exit code 1; success ends the thread quietly.
void run_http_thread(const ServerSettings& settings, std::shared_ptr<admission::Admission> admission,
                     std::size_t max_connections = http::kMaxHttpConnections);

}  // namespace harborvale::server
