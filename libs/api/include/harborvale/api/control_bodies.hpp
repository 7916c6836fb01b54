#pragma once

// Bodies of the control route; the JSON form of the request and response
// inside them is the protocol library's.

#include <cstdint>
#include <string>

#include "harborvale/api/body_json.hpp"
#include "harborvale/protocol/messages.hpp"

namespace harborvale::api {

struct ControlHttpRequest {
  std::uint64_t owner_user_id = 0;
  protocol::ControlRequest request;
  friend bool operator==(const ControlHttpRequest&, const ControlHttpRequest&) = default;
};

struct ControlHttpResponse {
  protocol::ControlResponse response;
  friend bool operator==(const ControlHttpResponse&, const ControlHttpResponse&) = default;
};

// Client side: keys sorted at every level.
std::string to_json(const ControlHttpRequest& body);
// Server side: compact, fields in declaration order.
std::string to_json(const ControlHttpResponse& body);

}  // namespace harborvale::api
