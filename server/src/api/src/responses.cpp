/*
 * Builds the API's JSON answers from a status and a message, wrapping each message in an
 * ErrorResponse body. The 429 answers, server_busy and no_room_for_body add a Retry-After header
 * in whole seconds through with_retry_after. Account errors take their status from
 * app_error_status and their message from the error's own formatting.
 */
#include "harborvale/server_api/responses.hpp"

#include <fmt/format.h>

namespace harborvale::server_api {
namespace {

// An expired session is a bad request (400) rather than 401, and a reached limit is a conflict
// (409); a kind that matches no case gets 500.
std::uint16_t app_error_status(const accounts::AppError& error) {
  using Kind = accounts::AppError::Kind;
  switch (error.kind()) {
    case Kind::InvalidInput: return 400;
    case Kind::UserAlreadyExists: return 409;
    case Kind::UserNotFound: return 404;
    case Kind::DeviceNotFound: return 404;
    case Kind::SessionNotFound: return 404;
    case Kind::Unauthorized: return 401;
    case Kind::SessionExpired: return 400;
    case Kind::StorageUnavailable: return 503;
    case Kind::LimitReached: return 409;
  }
  return 500;
}

http::Answer with_retry_after(http::Answer answer, std::chrono::seconds retry_after) {
  // Appended to the answer's headers; a wait of 90 s is sent as "90".
  answer.headers.emplace_back("Retry-After", std::to_string(retry_after.count()));
  return answer;
}

}  // namespace

http::Answer json_error(std::uint16_t status, std::string_view message) {
  return http::Answer{status, api::to_json(api::ErrorResponse{std::string(message)}), std::string(kJsonContentType)};
}

http::Answer route_error_response(const api::RouteError& error) {
  // The header is added only when the route error carries a wait.
  if (error.retry_after) return with_retry_after(json_error(error.status, error.message), *error.retry_after);
  return json_error(error.status, error.message);
}

http::Answer too_many_requests(std::string_view message, std::chrono::seconds retry_after) {
  return with_retry_after(json_error(429, message), retry_after);
}

http::Answer server_busy(std::chrono::seconds retry_after) {
  return with_retry_after(json_error(503, "server busy"), retry_after);
}

http::Answer too_many_attempts(std::chrono::seconds retry_after) {
  return too_many_requests("too many attempts", retry_after);
}

http::Answer too_many_password_requests(std::chrono::seconds retry_after) {
  return too_many_requests("too many password requests", retry_after);
}

http::Answer app_error_response(const accounts::AppError& error) {
  return json_error(app_error_status(error), fmt::format("{}", error));
}

http::Answer slow_body() { return json_error(408, "request body too slow"); }

http::Answer no_room_for_body(std::chrono::seconds retry_after) {
  return with_retry_after(json_error(503, "no room for the request body"), retry_after);
}

http::Answer too_many_connections() { return json_error(503, "too many connections from this address"); }

}  // namespace harborvale::server_api
