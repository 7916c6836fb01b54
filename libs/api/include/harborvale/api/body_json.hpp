#pragma once

// JSON text of the API bodies in both directions.
//
// Reading (the server reads requests, the client reads answers): one JSON
// value of the body type with only white space around it, either an object
// (keys in any order, unknown keys skipped, a key twice refused, the first
// missing required key named) or an array of all field values in declaration
// order. A missing or null optional text reads as absent.
//
// Writing: answers go out compact with their keys in declaration order, as the
// server sends them; requests go out compact with their keys sorted, as the
// client sends them, an absent optional text as null.

#include <string>
#include <string_view>

#include "harborvale/api/node_bodies.hpp"
#include "harborvale/api/service_bodies.hpp"
#include "harborvale/json/error.hpp"
#include "harborvale/json/reader.hpp"

namespace harborvale::api {

// Reads one body value at the reader's position. Defined for the body types
// of node_bodies.hpp, service_bodies.hpp and control_bodies.hpp alone.
template <class T>
json::Result<T> read_value(json::Reader& reader);

// Reads a whole body text as one value of T.
template <class T>
json::Result<T> read_body(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) { return read_value<T>(reader); });
}

std::string to_json(const RegisterUserHttpRequest& body);
std::string to_json(const NodeRegisterHttpRequest& body);
std::string to_json(const NodeConnectHttpRequest& body);

std::string to_json(const HealthResponse& body);
std::string to_json(const UpdateManifestResponse& body);
std::string to_json(const RegisterUserHttpResponse& body);
std::string to_json(const NodeRegisterHttpResponse& body);
std::string to_json(const NodeConnectHttpResponse& body);
std::string to_json(const NodeStatusHttpResponse& body);
std::string to_json(const ErrorResponse& body);

}  // namespace harborvale::api
