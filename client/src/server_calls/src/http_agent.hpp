#pragma once

// The process's one HTTP client: made on first use, kept until the process
// ends, so connections can be reused between calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::server_calls {

// Why an answer's body could not be read after its head had arrived.
struct BodyFailure {
  enum class Kind {
    Cut,         // the connection failed or ended early
    TimedOut,    // the call's deadline or stall limit ran out
    TooLarge,    // the body passed the call's limit
    Unwritable,  // the file it goes to could not be written
  };
  Kind kind = Kind::Cut;
  std::string detail;  // the HTTP client's description, or the limit or file error's own text
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // empty when the body went to a file
  std::optional<BodyFailure> body_failure;
};

struct HttpRequest {
  std::string_view url;
  std::optional<std::string_view> json_body;  // POST when set, GET otherwise
  std::optional<std::string_view> bearer_token;
  // The body of a success answer goes to this file (created or truncated when
  // the first byte of that body arrives, or at its end when it is empty) instead of memory.
  std::optional<std::filesystem::path> save_to;
  std::uint64_t max_body_bytes = 0;
  std::chrono::milliseconds deadline{0};
};

// Sends the request and reads the whole answer. The error is the HTTP
// client's description of why no answer arrived, or why a redirect was not
// followed ("redirect refused: {}"); a failure while reading the body of an
// answer that did arrive is kept in the answer instead. The call ends at its
// deadline, and earlier when no byte moves for a minute.
std::expected<HttpAnswer, std::string> perform(const HttpRequest& request);

// Why a redirect from `from` to `to` is not followed, or nullopt when it is:
// only a request without a body is sent again, only to the same host, and
// never from https to http.
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to, bool has_body);

}  // namespace harborvale::server_calls
