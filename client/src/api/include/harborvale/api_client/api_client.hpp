#pragma once

// Blocking calls to the server's HTTP control API. Each takes the full route
// URL (base URL and path joined by the caller) and returns the decoded answer
// or one error text whose wording tells which stage failed:
//   "transport error: {}"            no answer arrived
//   "http {}"                        GET answered with status 400 or above
//   "http {}: {}"                    POST answered with status 400 or above
//   "invalid response json: {}"      GET answer not the expected record
//   "invalid success response: {}"   POST answer not the expected record
// All calls share one process-wide HTTP client; none retries.

#include <harborvale/api/control_bodies.hpp>
#include <harborvale/api/node_bodies.hpp>
#include <harborvale/api/service_bodies.hpp>

#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harborvale::api_client {

template <typename Answer>
using Result = std::expected<Answer, std::string>;

// GET for the answers the client reads that way.
template <typename Answer>
Result<Answer> get_json(std::string_view url);

extern template Result<api::NodeStatusHttpResponse> get_json(std::string_view);
extern template Result<api::HealthResponse> get_json(std::string_view);
extern template Result<api::UpdateManifestResponse> get_json(std::string_view);

// `bearer_token`, when given, goes out as "Authorization: Bearer <token>":
// the server requires it for the control requests that act for a signed-in user.
Result<api::ControlHttpResponse> post_control(std::string_view url, const api::ControlHttpRequest& body,
                                              std::optional<std::string_view> bearer_token = std::nullopt);
Result<api::NodeConnectHttpResponse> post_node_connect(std::string_view url, const api::NodeConnectHttpRequest& body);
Result<api::NodeRegisterHttpResponse> post_node_register(std::string_view url,
                                                         const api::NodeRegisterHttpRequest& body);
Result<api::RegisterUserHttpResponse> post_register_user(std::string_view url,
                                                         const api::RegisterUserHttpRequest& body);

// Why a download of raw bytes failed: no answer or an error status (Request),
// or an answer whose body could not be read in full (Body). `text` is the HTTP
// client's description, or "HTTP status {}" for an error status.
struct DownloadError {
  enum class Stage { Request, Body };
  Stage stage = Stage::Request;
  std::string text;
};

// GET of a whole body into memory, following redirects.
std::expected<std::vector<std::uint8_t>, DownloadError> download_bytes(std::string_view url);

}  // namespace harborvale::api_client
