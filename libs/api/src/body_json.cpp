#include "harborvale/api/body_json.hpp"

#include <span>
#include <utility>

#include "harborvale/json/record.hpp"
#include "harborvale/json/writer.hpp"

namespace harborvale::api {
namespace {

using json::Field;
using json::Reader;
using json::Result;
using json::Writer;

template <class T>
Result<T> finish(Result<void> read, T value) {
  if (!read) return std::unexpected(std::move(read.error()));
  return value;
}

void optional_text(Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

}  // namespace

// The field lists below are each body's declaration order: it fixes the array
// form and which missing field is named first.

template <>
Result<RegisterUserHttpRequest> read_value<RegisterUserHttpRequest>(Reader& r) {
  RegisterUserHttpRequest out;
  auto read = json::read_record(r, "struct RegisterUserHttpRequest",
                                {Field("email", out.email), Field("password", out.password)});
  return finish(std::move(read), std::move(out));
}

template <>
Result<NodeRegisterHttpRequest> read_value<NodeRegisterHttpRequest>(Reader& r) {
  NodeRegisterHttpRequest out;
  const Field fields[] = {Field("remote_id", out.remote_id), Field("display_name", out.display_name),
                          Field("require_password", out.require_password), Field("password", out.password),
                          Field("node_secret", out.node_secret)};
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  const std::span<const Field> read_fields(fields, *kind == json::ValueKind::Array ? 4 : 5);
  auto read = json::read_record(r, "struct NodeRegisterHttpRequest", read_fields);
  return finish(std::move(read), std::move(out));
}

template <>
Result<NodeConnectHttpRequest> read_value<NodeConnectHttpRequest>(Reader& r) {
  NodeConnectHttpRequest out;
  auto read = json::read_record(r, "struct NodeConnectHttpRequest",
                                {Field("source_remote_id", out.source_remote_id),
                                 Field("target_remote_id", out.target_remote_id), Field("password", out.password)});
  return finish(std::move(read), std::move(out));
}

template <>
Result<HealthResponse> read_value<HealthResponse>(Reader& r) {
  HealthResponse out;
  auto read = json::read_record(r, "struct HealthResponse", {Field("status", out.status)});
  return finish(std::move(read), std::move(out));
}

template <>
Result<UpdateManifestResponse> read_value<UpdateManifestResponse>(Reader& r) {
  UpdateManifestResponse out;
  auto read = json::read_record(r, "struct UpdateManifestResponse",
                                {Field("version", out.version), Field("installer_url", out.installer_url),
                                 Field("notes", out.notes)});
  return finish(std::move(read), std::move(out));
}

template <>
Result<RegisterUserHttpResponse> read_value<RegisterUserHttpResponse>(Reader& r) {
  RegisterUserHttpResponse out;
  auto read = json::read_record(r, "struct RegisterUserHttpResponse",
                                {Field("user_id", out.user_id), Field("email", out.email)});
  return finish(std::move(read), std::move(out));
}

template <>
Result<NodeRegisterHttpResponse> read_value<NodeRegisterHttpResponse>(Reader& r) {
  NodeRegisterHttpResponse out;
  auto read = json::read_record(r, "struct NodeRegisterHttpResponse",
                                {Field("remote_id", out.remote_id), Field("online", out.online)});
  return finish(std::move(read), std::move(out));
}

template <>
Result<NodeConnectHttpResponse> read_value<NodeConnectHttpResponse>(Reader& r) {
  NodeConnectHttpResponse out;
  auto read = json::read_record(
      r, "struct NodeConnectHttpResponse",
      {Field("connected", out.connected), Field("source_remote_id", out.source_remote_id),
       Field("target_remote_id", out.target_remote_id), Field("requires_password", out.requires_password),
       Field("session_code", out.session_code), Field("message", out.message)});
  return finish(std::move(read), std::move(out));
}

template <>
Result<NodeStatusHttpResponse> read_value<NodeStatusHttpResponse>(Reader& r) {
  NodeStatusHttpResponse out;
  auto read = json::read_record(r, "struct NodeStatusHttpResponse",
                                {Field("remote_id", out.remote_id), Field("online", out.online),
                                 Field("display_name", out.display_name),
                                 Field("require_password", out.require_password),
                                 Field("last_seen_unix_ms", out.last_seen_unix_ms)});
  return finish(std::move(read), std::move(out));
}

template <>
Result<ErrorResponse> read_value<ErrorResponse>(Reader& r) {
  ErrorResponse out;
  auto read = json::read_record(r, "struct ErrorResponse", {Field("error", out.error)});
  return finish(std::move(read), std::move(out));
}

// Requests, keys sorted.

std::string to_json(const RegisterUserHttpRequest& body) {
  Writer w;
  w.begin_object().key("email").string(body.email).key("password").string(body.password).end_object();
  return std::move(w).take();
}

std::string to_json(const NodeRegisterHttpRequest& body) {
  Writer w;
  w.begin_object().key("display_name");
  optional_text(w, body.display_name);
  // Left out when absent, so a body without a secret reads as before.
  if (body.node_secret) w.key("node_secret").string(*body.node_secret);
  w.key("password");
  optional_text(w, body.password);
  w.key("remote_id").number(body.remote_id).key("require_password").boolean(body.require_password).end_object();
  return std::move(w).take();
}

std::string to_json(const NodeConnectHttpRequest& body) {
  Writer w;
  w.begin_object().key("password");
  optional_text(w, body.password);
  w.key("source_remote_id").number(body.source_remote_id).key("target_remote_id").number(body.target_remote_id);
  w.end_object();
  return std::move(w).take();
}

// Answers, keys in declaration order.

std::string to_json(const HealthResponse& body) {
  Writer w;
  w.begin_object().key("status").string(body.status).end_object();
  return std::move(w).take();
}

std::string to_json(const UpdateManifestResponse& body) {
  Writer w;
  w.begin_object().key("version").string(body.version).key("installer_url").string(body.installer_url).key("notes");
  optional_text(w, body.notes);
  w.end_object();
  return std::move(w).take();
}

std::string to_json(const RegisterUserHttpResponse& body) {
  Writer w;
  w.begin_object().key("user_id").number(body.user_id).key("email").string(body.email).end_object();
  return std::move(w).take();
}

std::string to_json(const NodeRegisterHttpResponse& body) {
  Writer w;
  w.begin_object().key("remote_id").number(body.remote_id).key("online").boolean(body.online).end_object();
  return std::move(w).take();
}

std::string to_json(const NodeConnectHttpResponse& body) {
  Writer w;
  w.begin_object()
      .key("connected")
      .boolean(body.connected)
      .key("source_remote_id")
      .number(body.source_remote_id)
      .key("target_remote_id")
      .number(body.target_remote_id)
      .key("requires_password")
      .boolean(body.requires_password)
      .key("session_code");
  optional_text(w, body.session_code);
  w.key("message").string(body.message).end_object();
  return std::move(w).take();
}

std::string to_json(const NodeStatusHttpResponse& body) {
  Writer w;
  w.begin_object()
      .key("remote_id")
      .number(body.remote_id)
      .key("online")
      .boolean(body.online)
      .key("display_name")
      .string(body.display_name)
      .key("require_password")
      .boolean(body.require_password)
      .key("last_seen_unix_ms")
      .number(body.last_seen_unix_ms)
      .end_object();
  return std::move(w).take();
}

std::string to_json(const ErrorResponse& body) {
  Writer w;
  w.begin_object().key("error").string(body.error).end_object();
  return std::move(w).take();
}

}  // namespace harborvale::api
