#pragma once

// The process's one HTTP client: made on first use, kept until the process
// ends, so connections can be reused between calls.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harborvale::api_client {

// Why an answer's body could not be read after its head had arrived.
struct BodyFailure {
  bool timed_out = false;
  std::string detail;  // the HTTP client's description
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::optional<BodyFailure> body_failure;
};

struct HttpRequest {
  std::string_view url;
  std::optional<std::string_view> json_body;  // POST when set, GET otherwise
  std::optional<std::string_view> bearer_token;
};

// Sends the request and reads the whole answer. The error is the HTTP
// client's description of why no answer arrived; a failure while reading the
// body of an answer that did arrive is kept in the answer instead. A transfer
// that stalls (no byte moves for a minute) fails as a time-out rather than
// blocking its caller for good.
std::expected<HttpAnswer, std::string> perform(const HttpRequest& request);

}  // namespace harborvale::api_client
