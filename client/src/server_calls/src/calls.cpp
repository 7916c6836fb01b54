/*
 * Turns each server call into one `perform` request and maps what comes back onto the header's
 * error texts. `perform` reports only a missing answer as its error; this file sorts out the error
 * statuses and the bodies that failed to read. GET and POST share `read_answer`, which turns the
 * body into a record. A POST error answer is read as the server's `ErrorResponse` to borrow its
 * text. `download_to_file` reads no record and only maps failures onto `DownloadError` stages.
 */
#include <harborvale/api/body_json.hpp>
#include <harborvale/server_calls/server_calls.hpp>

#include "http_agent.hpp"

#include <fmt/format.h>

namespace harborvale::server_calls {
namespace {

constexpr long kFirstFailureStatus = 400;

// The answer's body as a record, or the argument of the "invalid ..." texts:
// the JSON reader's fault, or a time-out's own description.
template <typename Answer>
std::expected<Answer, std::string> read_answer(const HttpAnswer& answer) {
  if (const auto& failure = answer.body_failure) {
    // A cut body is worded like a JSON fault, so a GET gives "invalid response json: Failed to
    // read JSON: <detail>". A time-out, oversize or unwritable body passes its own detail
    // unchanged.
    if (failure->kind == BodyFailure::Kind::Cut) return std::unexpected(fmt::format("Failed to read JSON: {}", failure->detail));
    return std::unexpected(failure->detail);
  }
  auto record = api::read_body<Answer>(answer.body);
  if (!record) return std::unexpected(fmt::format("Failed to read JSON: {}", record.error()));
  return std::move(*record);
}

template <typename Answer>
Result<Answer> post(std::string_view url, const std::string& body,
                    std::optional<std::string_view> bearer_token = std::nullopt) {
  auto answer = perform({url, body, bearer_token, std::nullopt, kMaxJsonAnswerBytes, kJsonCallDeadline});
  if (!answer) return std::unexpected(fmt::format("transport error: {}", answer.error()));
  if (answer->status >= kFirstFailureStatus) {
    // An error body that is not an `ErrorResponse` (plain text, cut, too large) falls back to a
    // fixed text. For example, status 500 with body "oops" gives "http 500: server returned an
    // error".
    const auto error = read_answer<api::ErrorResponse>(*answer);
    return std::unexpected(
        fmt::format("http {}: {}", answer->status, error ? error->error : std::string("server returned an error")));
  }
  auto record = read_answer<Answer>(*answer);
  if (!record) return std::unexpected(fmt::format("invalid success response: {}", record.error()));
  return std::move(*record);
}

}  // namespace

template <typename Answer>
Result<Answer> get_json(std::string_view url) {
  auto answer = perform({url, std::nullopt, std::nullopt, std::nullopt, kMaxJsonAnswerBytes, kJsonCallDeadline});
  if (!answer) return std::unexpected(fmt::format("transport error: {}", answer.error()));
  // A GET error status keeps only its number; its body is not read.
  if (answer->status >= kFirstFailureStatus) return std::unexpected(fmt::format("http {}", answer->status));
  auto record = read_answer<Answer>(*answer);
  if (!record) return std::unexpected(fmt::format("invalid response json: {}", record.error()));
  return std::move(*record);
}

// These match the header's `extern template` lines; a new GET answer type needs a line in both
// places.
template Result<api::NodeStatusHttpResponse> get_json(std::string_view);
template Result<api::HealthResponse> get_json(std::string_view);
template Result<api::UpdateManifestResponse> get_json(std::string_view);

std::expected<void, DownloadError> download_to_file(std::string_view url, const std::filesystem::path& path,
                                                    std::uint64_t max_bytes) {
  // The status is checked before `body_failure`, so an error answer whose dropped body ran past
  // the limit still reports as a Request failure.
  auto answer = perform({url, std::nullopt, std::nullopt, path, max_bytes, kDownloadDeadline});
  if (!answer) return std::unexpected(DownloadError{DownloadError::Stage::Request, std::move(answer.error())});
  if (answer->status >= kFirstFailureStatus) {
    return std::unexpected(DownloadError{DownloadError::Stage::Request, fmt::format("HTTP status {}", answer->status)});
  }
  if (const auto& failure = answer->body_failure) {
    // Only a file fault is Save; a cut, timed-out or oversize body is Body.
    const auto stage =
        failure->kind == BodyFailure::Kind::Unwritable ? DownloadError::Stage::Save : DownloadError::Stage::Body;
    return std::unexpected(DownloadError{stage, failure->detail});
  }
  return {};
}

Result<api::ControlHttpResponse> post_control(std::string_view url, const api::ControlHttpRequest& body,
                                              std::optional<std::string_view> bearer_token) {
  // Of the POST calls, only this one can carry a bearer token.
  return post<api::ControlHttpResponse>(url, api::to_json(body), bearer_token);
}

Result<api::NodeConnectHttpResponse> post_node_connect(std::string_view url, const api::NodeConnectHttpRequest& body) {
  return post<api::NodeConnectHttpResponse>(url, api::to_json(body));
}

Result<api::NodeRegisterHttpResponse> post_node_register(std::string_view url,
                                                         const api::NodeRegisterHttpRequest& body) {
  return post<api::NodeRegisterHttpResponse>(url, api::to_json(body));
}

Result<api::RegisterUserHttpResponse> post_register_user(std::string_view url,
                                                         const api::RegisterUserHttpRequest& body) {
  return post<api::RegisterUserHttpResponse>(url, api::to_json(body));
}

}  // namespace harborvale::server_calls
