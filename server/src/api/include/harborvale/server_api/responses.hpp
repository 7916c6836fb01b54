#pragma once

// Answers of the HTTP API: every body is compact JSON with the header
// Content-Type "application/json"; every failure is an ErrorResponse.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "harborvale/accounts/app_error.hpp"
#include "harborvale/api/body_json.hpp"
#include "harborvale/api/route_error.hpp"
#include "harborvale/http/http_server.hpp"

namespace harborvale::server_api {

inline constexpr std::string_view kJsonContentType = "application/json";

// The HTTP answer 200 with `body` as its JSON.
template <class Body>
http::Answer json_response(const Body& body) {
  return http::Answer{200, api::to_json(body), std::string(kJsonContentType)};
}

// The HTTP answer `status` with the ErrorResponse `message`.
http::Answer json_error(std::uint16_t status, std::string_view message);
// json_error of a route's failure, and of an account error with its status.
http::Answer route_error_response(const api::RouteError& error);
http::Answer app_error_response(const accounts::AppError& error);
// 429 with the ErrorResponse `message` and Retry-After in whole seconds.
http::Answer too_many_requests(std::string_view message, std::chrono::seconds retry_after);
// too_many_requests "too many attempts": password guessing.
http::Answer too_many_attempts(std::chrono::seconds retry_after);
// too_many_requests "too many password requests": an address beyond its rate
// of password runs.
http::Answer too_many_password_requests(std::chrono::seconds retry_after);
// 503 "server busy", with Retry-After in whole seconds.
http::Answer server_busy(std::chrono::seconds retry_after);
// What the HTTP server answers by itself: 408 "request body too slow" to a
// body dropped for its rate or its deadline, 503 "no room for the request
// body" (with Retry-After) to a body that waited too long for room, 503 "too
// many connections from this address" to a connection beyond its address's
// share.
http::Answer slow_body();
http::Answer no_room_for_body(std::chrono::seconds retry_after);
http::Answer too_many_connections();

}  // namespace harborvale::server_api
