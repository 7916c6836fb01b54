/*
 * Reads and writes the JSON bodies of the HTTP routes. Each body type lists its fields once in a
 * `fields` overload that returns a tuple of member bindings, and `kFields` hands that overload set
 * to json::read_form and json::form_to_text as one callable. HV_BODY then does three things for
 * each type: it sets the description that failure texts use, instantiates read_value and defines
 * to_json with the type's key order. The nested ControlRequest and ControlResponse members go
 * through the protocol library's own converters via small adapter functions.
 */
#include "harborvale/api/body_json.hpp"

#include <string_view>
#include <tuple>

#include "harborvale/api/control_bodies.hpp"
#include "harborvale/json/form.hpp"
#include "harborvale/protocol/json_form.hpp"

namespace harborvale::api {
namespace {

using json::KeyOrder;
using json::late_member;
using json::member;
using json::OneOf;

// Adapts the protocol writer, which takes the value first, to the writer-first callback that
// member expects for the nested control request.
void write_request(json::Writer& w, const protocol::ControlRequest& request) {
  protocol::control_request_to_json(request, w);
}

// The same adapter for the nested control response.
void write_response(json::Writer& w, const protocol::ControlResponse& response) {
  protocol::control_response_to_json(response, w);
}

// Each body's fields in declaration order: it fixes the array form, which
// missing field is named first and the key order of the answers.
auto fields(OneOf<RegisterUserHttpRequest> auto& b) {
  return std::tuple(member("email", b.email), member("password", b.password));
}
// As the tests show, the late node_secret member is read only by key and is not counted in the
// array form, where a fifth element is rejected. It is left out of the output when unset, unlike
// the optional password, which goes out as null.
auto fields(OneOf<NodeRegisterHttpRequest> auto& b) {
  return std::tuple(member("remote_id", b.remote_id), member("display_name", b.display_name),
                    member("require_password", b.require_password), member("password", b.password),
                    late_member("node_secret", b.node_secret));
}
auto fields(OneOf<NodeConnectHttpRequest> auto& b) {
  return std::tuple(member("source_remote_id", b.source_remote_id), member("target_remote_id", b.target_remote_id),
                    member("password", b.password));
}
auto fields(OneOf<ControlHttpRequest> auto& b) {
  return std::tuple(member("owner_user_id", b.owner_user_id),
                    member("request", b.request, protocol::control_request_from_json, write_request));
}
auto fields(OneOf<HealthResponse> auto& b) { return std::tuple(member("status", b.status)); }
auto fields(OneOf<UpdateManifestResponse> auto& b) {
  return std::tuple(member("version", b.version), member("installer_url", b.installer_url),
                    member("notes", b.notes));
}
auto fields(OneOf<RegisterUserHttpResponse> auto& b) {
  return std::tuple(member("user_id", b.user_id), member("email", b.email));
}
auto fields(OneOf<NodeRegisterHttpResponse> auto& b) {
  return std::tuple(member("remote_id", b.remote_id), member("online", b.online));
}
auto fields(OneOf<NodeConnectHttpResponse> auto& b) {
  return std::tuple(member("connected", b.connected), member("source_remote_id", b.source_remote_id),
                    member("target_remote_id", b.target_remote_id),
                    member("requires_password", b.requires_password), member("session_code", b.session_code),
                    member("message", b.message));
}
auto fields(OneOf<NodeStatusHttpResponse> auto& b) {
  return std::tuple(member("remote_id", b.remote_id), member("online", b.online),
                    member("display_name", b.display_name), member("require_password", b.require_password),
                    member("last_seen_unix_ms", b.last_seen_unix_ms));
}
auto fields(OneOf<ErrorResponse> auto& b) { return std::tuple(member("error", b.error)); }
auto fields(OneOf<ControlHttpResponse> auto& b) {
  return std::tuple(member("response", b.response, protocol::control_response_from_json, write_response));
}

// An overload set cannot be passed as a value, so this generic lambda forwards to whichever fields
// overload matches the body, const bodies included when writing.
constexpr auto kFields = [](auto& body) { return fields(body); };

}  // namespace

// "struct NodeRegisterHttpRequest": the type's name, as failure texts give it.
template <class T>
constexpr std::string_view kDescription = {};

// Reads one body of type T; the description fills texts such as "expected struct
// RegisterUserHttpRequest with 2 elements".
template <class T>
json::Result<T> read_value(json::Reader& reader) {
  // Only types given a description by HV_BODY pass; the empty primary value makes reading any
  // other T fail to compile.
  static_assert(!kDescription<T>.empty());
  return json::read_form<T>(reader, kDescription<T>, kFields);
}

// Requests go out with their keys sorted (at every level), answers in
// declaration order.
#define HV_BODY(Type, order)                                                         \
  template <>                                                                        \
  constexpr std::string_view kDescription<Type> = "struct " #Type;                   \
  template json::Result<Type> read_value<Type>(json::Reader & reader);               \
  std::string to_json(const Type& body) { return json::form_to_text(body, order, kFields); }

// Each line specializes kDescription, gives an explicit instantiation of read_value that other
// translation units link to, and defines to_json with the type's key order.
HV_BODY(RegisterUserHttpRequest, KeyOrder::Sorted)
HV_BODY(NodeRegisterHttpRequest, KeyOrder::Sorted)
HV_BODY(NodeConnectHttpRequest, KeyOrder::Sorted)
HV_BODY(ControlHttpRequest, KeyOrder::Sorted)
HV_BODY(HealthResponse, KeyOrder::Declared)
HV_BODY(UpdateManifestResponse, KeyOrder::Declared)
HV_BODY(RegisterUserHttpResponse, KeyOrder::Declared)
HV_BODY(NodeRegisterHttpResponse, KeyOrder::Declared)
HV_BODY(NodeConnectHttpResponse, KeyOrder::Declared)
HV_BODY(NodeStatusHttpResponse, KeyOrder::Declared)
HV_BODY(ErrorResponse, KeyOrder::Declared)
HV_BODY(ControlHttpResponse, KeyOrder::Declared)

#undef HV_BODY

}  // namespace harborvale::api
