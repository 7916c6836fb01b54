#include "harborvale/api/body_json.hpp"

#include <tuple>

#include "harborvale/json/form.hpp"

namespace harborvale::api {
namespace {

using json::KeyOrder;
using json::late_member;
using json::member;
using json::OneOf;
using json::Reader;
using json::Result;

// Each body's fields in declaration order: it fixes the array form, which
// missing field is named first and the key order of the answers.
auto fields(OneOf<RegisterUserHttpRequest> auto& b) {
  return std::tuple(member("email", b.email), member("password", b.password));
}
auto fields(OneOf<NodeRegisterHttpRequest> auto& b) {
  return std::tuple(member("remote_id", b.remote_id), member("display_name", b.display_name),
                    member("require_password", b.require_password), member("password", b.password),
                    late_member("node_secret", b.node_secret));
}
auto fields(OneOf<NodeConnectHttpRequest> auto& b) {
  return std::tuple(member("source_remote_id", b.source_remote_id), member("target_remote_id", b.target_remote_id),
                    member("password", b.password));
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

constexpr auto kFields = [](auto& body) { return fields(body); };

}  // namespace

// Requests go out with their keys sorted, answers in declaration order.
#define HV_BODY(Type, order)                                                                              \
  template <>                                                                                             \
  Result<Type> read_value<Type>(Reader & r) {                                                             \
    return json::read_form<Type>(r, "struct " #Type, kFields);                                            \
  }                                                                                                       \
  std::string to_json(const Type& body) { return json::form_to_text(body, order, kFields); }

HV_BODY(RegisterUserHttpRequest, KeyOrder::Sorted)
HV_BODY(NodeRegisterHttpRequest, KeyOrder::Sorted)
HV_BODY(NodeConnectHttpRequest, KeyOrder::Sorted)
HV_BODY(HealthResponse, KeyOrder::Declared)
HV_BODY(UpdateManifestResponse, KeyOrder::Declared)
HV_BODY(RegisterUserHttpResponse, KeyOrder::Declared)
HV_BODY(NodeRegisterHttpResponse, KeyOrder::Declared)
HV_BODY(NodeConnectHttpResponse, KeyOrder::Declared)
HV_BODY(NodeStatusHttpResponse, KeyOrder::Declared)
HV_BODY(ErrorResponse, KeyOrder::Declared)

#undef HV_BODY

}  // namespace harborvale::api
