#pragma once

// The process's one HTTP client: made on first use, kept until the process
// ends, so connections can be reused between calls.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harborvale::api_client {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string_view url;
  std::optional<std::string_view> json_body;  // POST when set, GET otherwise
  std::optional<std::string_view> bearer_token;
};

// Sends the request and reads the whole answer. The error is the HTTP
// client's description of why no answer arrived.
std::expected<HttpAnswer, std::string> perform(const HttpRequest& request);

}  // namespace harborvale::api_client
