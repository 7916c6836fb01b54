#pragma once

// The HTTP half's serving loop: one request at a time on the calling thread.

#include "harborvale/http/http_server.hpp"
#include "harborvale/server_api/routes.hpp"

namespace harborvale::server_api {

// Answers requests in the order the server hands them out. Returns when no
// more requests will come.
void serve_requests(http::HttpServer& server, Services& services);

}  // namespace harborvale::server_api
