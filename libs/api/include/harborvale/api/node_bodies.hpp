#pragma once

// Bodies of the three node routes. Fields are declared in the order the
// answers are written and the array forms are read.

#include <cstdint>
#include <optional>
#include <string>

namespace harborvale::api {

struct NodeRegisterHttpRequest {
  std::uint64_t remote_id = 0;
  std::optional<std::string> display_name;
  bool require_password = false;
  std::optional<std::string> password;
  // The node's secret (unpadded URL-safe Base64 of 32 bytes): the first
  // registration of a remote ID binds it, every later one must bring it.
  // Read from the object form only; the array form keeps its four values.
  std::optional<std::string> node_secret = std::nullopt;
  bool operator==(const NodeRegisterHttpRequest&) const = default;
};

struct NodeConnectHttpRequest {
  std::uint64_t source_remote_id = 0;
  std::uint64_t target_remote_id = 0;
  std::optional<std::string> password;
  bool operator==(const NodeConnectHttpRequest&) const = default;
};

struct NodeRegisterHttpResponse {
  std::uint64_t remote_id = 0;
  bool online = true;
  bool operator==(const NodeRegisterHttpResponse&) const = default;
};

struct NodeConnectHttpResponse {
  bool connected = true;
  std::uint64_t source_remote_id = 0;
  std::uint64_t target_remote_id = 0;
  bool requires_password = false;
  std::optional<std::string> session_code;
  std::string message = "connection authorized";
  bool operator==(const NodeConnectHttpResponse&) const = default;
};

struct NodeStatusHttpResponse {
  std::uint64_t remote_id = 0;
  bool online = false;
  std::string display_name;
  bool require_password = false;
  std::uint64_t last_seen_unix_ms = 0;
  bool operator==(const NodeStatusHttpResponse&) const = default;
};

}  // namespace harborvale::api
