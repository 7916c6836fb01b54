/*
 * Reads and writes the two control route bodies, whose request and response members are nested
 * protocol values handed to the protocol library's JSON converters. read_value is specialized per
 * type with a literal description for failure texts, and to_json sorts the request's keys but
 * keeps the response in declaration order.
 */
#include <tuple>

#include "harborvale/api/body_json.hpp"
#include "harborvale/api/control_bodies.hpp"
#include "harborvale/json/form.hpp"
#include "harborvale/protocol/json_form.hpp"

namespace harborvale::api {
namespace {

using json::KeyOrder;
using json::member;
using json::OneOf;

void write_request(json::Writer& w, const protocol::ControlRequest& request) {
  protocol::control_request_to_json(request, w);
}

void write_response(json::Writer& w, const protocol::ControlResponse& response) {
  protocol::control_response_to_json(response, w);
}

auto fields(OneOf<ControlHttpRequest> auto& b) {
  return std::tuple(member("owner_user_id", b.owner_user_id),
                    member("request", b.request, protocol::control_request_from_json, write_request));
}
auto fields(OneOf<ControlHttpResponse> auto& b) {
  return std::tuple(member("response", b.response, protocol::control_response_from_json, write_response));
}

constexpr auto kFields = [](auto& body) { return fields(body); };

}  // namespace

// The literal names the type in failure texts, as in "expected struct ControlHttpRequest with 2
// elements".
template <>
json::Result<ControlHttpRequest> read_value<ControlHttpRequest>(json::Reader& r) {
  return json::read_form<ControlHttpRequest>(r, "struct ControlHttpRequest", kFields);
}

template <>
json::Result<ControlHttpResponse> read_value<ControlHttpResponse>(json::Reader& r) {
  return json::read_form<ControlHttpResponse>(r, "struct ControlHttpResponse", kFields);
}

// Client side: keys sorted at every level.
std::string to_json(const ControlHttpRequest& body) { return json::form_to_text(body, KeyOrder::Sorted, kFields); }

// Server side: the answer keeps declaration order, as the other answers do.
std::string to_json(const ControlHttpResponse& body) { return json::form_to_text(body, KeyOrder::Declared, kFields); }

}  // namespace harborvale::api
