#pragma once

// The HTTP half of the server process: start-up from the environment, then
// one request at a time on the calling thread.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "harborvale/accounts/app_state.hpp"
#include "harborvale/admission/admission.hpp"
#include "harborvale/http/http_server.hpp"
#include "harborvale/registry/node_database.hpp"

namespace harborvale::server {

// Answers requests in the order the server hands them out. Returns success
// when no more requests will come, or "node registry lock failed".
std::expected<void, std::string> serve_requests(http::HttpServer& server, accounts::AppState& state,
                                                registry::NodeRegistry& registry, admission::Admission& admission);

// Binds HARBORVALE_SERVER_BIND, creates the application state, opens
// HARBORVALE_DB_PATH, hands its bound node secrets to `admission`, prints the
// listening line and serves. Returns only on an error text or when serving ends.
// At most `max_connections` connections are open at once.
std::expected<void, std::string> run_http_server(admission::Admission& admission,
                                                 std::size_t max_connections = http::kMaxHttpConnections);

// The HTTP thread's body: an error of run_http_server ends the process with
// "server failed: {}" and exit code 1; success ends the thread quietly.
void run_http_thread(std::shared_ptr<admission::Admission> admission,
                     std::size_t max_connections = http::kMaxHttpConnections);

}  // namespace harborvale::server
