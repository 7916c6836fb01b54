#pragma once

// The HTTP half's serving loop: one request at a time on the calling thread.

#include <expected>
#include <string>

#include "harborvale/http/http_server.hpp"
#include "harborvale/server_api/routes.hpp"

namespace harborvale::server_api {

// Answers requests in the order the server hands them out. Returns success
// when no more requests will come, or "node registry lock failed".
std::expected<void, std::string> serve_requests(http::HttpServer& server, Services& services);

}  // namespace harborvale::server_api
