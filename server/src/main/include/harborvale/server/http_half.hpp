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
// `settings.db_path`, makes it where `admission` finds the bound node secrets,
// prints the listening line and serves. Returns only on an error text or when
// serving ends. At most `max_connections` connections are open at once, and
// no more than the descriptor limit leaves beside `reserved_descriptors`. Run
// after prepare_server_process, whose file mode creation mask keeps the files
// it creates the owner's only.
std::expected<void, std::string> run_http_server(const ServerSettings& settings, admission::Admission& admission,
                                                 std::size_t max_connections = http::kMaxHttpConnections,
                                                 std::size_t reserved_descriptors = http::kHttpReservedDescriptors);

// The HTTP half as the process runs it: run_http_server, whose every end is a
// failure of the half. Returns its line: "server failed: {}" with the error
// text, or "HTTP half failed: serving stopped" when the serving loop ended.
std::string run_http_half(const ServerSettings& settings, admission::Admission& admission,
                          std::size_t max_connections = http::kMaxHttpConnections,
                          std::size_t reserved_descriptors = http::kHttpReservedDescriptors);

}  // namespace harborvale::server
