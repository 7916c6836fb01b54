#pragma once

// The HTTP half's serving loop: one request at a time on the calling thread.

#include <chrono>
#include <expected>
#include <functional>

#include "harborvale/base/channel.hpp"
#include "harborvale/http/http_server.hpp"
#include "harborvale/server_api/routes.hpp"

namespace harborvale::server_api {

// Answers requests in the order the server hands them out. Returns when no
// more requests will come. A fault (an exception) while a request is routed,
// while requests are taken from the server or on a password worker ends
// serving: the requests held are answered with an empty 500, every thread it
// started is joined, and the fault is thrown on to the caller.
void serve_requests(http::HttpServer& server, Services& services);

// The same, taking requests from `next_request` (HttpServer::next_request_for
// of a server), which is called on a thread of its own.
using RequestSource = std::function<std::expected<http::Request, base::RecvError>(std::chrono::milliseconds wait)>;
void serve_requests(const RequestSource& next_request, Services& services);

}  // namespace harborvale::server_api
