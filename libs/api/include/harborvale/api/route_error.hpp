#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace harborvale::api {

// A route's failure before an answer is built; always sent as an ErrorResponse.
struct RouteError {
  std::uint16_t status = 500;
  std::string message;
  // Sent as Retry-After, in whole seconds, when the refusal has an end in sight.
  std::optional<std::chrono::seconds> retry_after = std::nullopt;
  bool operator==(const RouteError&) const = default;
};

}  // namespace harborvale::api
