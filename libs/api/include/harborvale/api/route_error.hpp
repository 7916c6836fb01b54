#pragma once

#include <cstdint>
#include <string>

namespace harborvale::api {

// A route's failure before an answer is built; always sent as an ErrorResponse.
struct RouteError {
  std::uint16_t status = 500;
  std::string message;
  bool operator==(const RouteError&) const = default;
};

}  // namespace harborvale::api
