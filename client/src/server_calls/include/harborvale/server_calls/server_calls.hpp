#pragma once

// Blocking calls to the server's HTTP control API. Each takes the full route
// URL (base URL and path joined by the caller) and returns the decoded answer
// or one error text whose wording tells which stage failed:
//   "transport error: {}"            no answer arrived
//   "http {}"                        GET answered with status 400 or above
//   "http {}: {}"                    POST answered with status 400 or above
//   "invalid response json: {}"      GET answer not the expected record
//   "invalid success response: {}"   POST answer not the expected record
// All calls share one process-wide HTTP client; none retries. Every call is
// bounded: its answer's body by a size limit, its time by a deadline (and by a
// stall limit of a minute without a byte), and a redirect is followed only for
// a request without a body, to the same host, and never from https to http
// ("transport error: redirect refused: {}" otherwise).

#include <harborvale/api/control_bodies.hpp>
#include <harborvale/api/node_bodies.hpp>
#include <harborvale/api/service_bodies.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::server_calls {

using namespace std::chrono_literals;

// Largest JSON answer body read; a larger one fails at its body stage with
// "answer body larger than 1048576 bytes".
inline constexpr std::uint64_t kMaxJsonAnswerBytes = 1024 * 1024;
// Longest a JSON call may take, answer body included.
inline constexpr std::chrono::milliseconds kJsonCallDeadline = 20s;
// Largest installer download_to_file takes by default.
inline constexpr std::uint64_t kMaxInstallerBytes = 512ull * 1024 * 1024;
// Longest a download may take.
inline constexpr std::chrono::milliseconds kDownloadDeadline = 30min;
// Redirects followed within one call.
inline constexpr int kMaxRedirects = 5;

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

// Why a download failed: no answer or an error status (Request), an answer
// whose body could not be read in full (Body), or a file that could not be
// written (Save). `text` is the HTTP client's description, "HTTP status {}" for
// an error status, "answer body larger than {} bytes" past the limit, or the
// system's text for the file.
struct DownloadError {
  enum class Stage { Request, Body, Save };
  Stage stage = Stage::Request;
  std::string text;
};

// GET of a body streamed into the file at `path`, created or truncated once
// the success answer's body starts; a download that fails leaves no file. At
// most `max_bytes` are taken, within kDownloadDeadline.
std::expected<void, DownloadError> download_to_file(std::string_view url, const std::filesystem::path& path,
                                                    std::uint64_t max_bytes = kMaxInstallerBytes);

}  // namespace harborvale::server_calls
