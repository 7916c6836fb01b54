#include <nlohmann/json.hpp>

#include <utility>

#include "harborvale/api/body_json.hpp"
#include "harborvale/api/control_bodies.hpp"
#include "harborvale/json/record.hpp"
#include "harborvale/json/writer.hpp"
#include "harborvale/protocol/json_form.hpp"

namespace harborvale::api {

template <>
json::Result<ControlHttpRequest> read_value<ControlHttpRequest>(json::Reader& r) {
  ControlHttpRequest out;
  auto read = json::read_record(r, "struct ControlHttpRequest",
                                {json::Field("owner_user_id", out.owner_user_id),
                                 json::Field("request", out.request, protocol::control_request_from_json)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

template <>
json::Result<ControlHttpResponse> read_value<ControlHttpResponse>(json::Reader& r) {
  ControlHttpResponse out;
  auto read = json::read_record(r, "struct ControlHttpResponse",
                                {json::Field("response", out.response, protocol::control_response_from_json)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::string to_json(const ControlHttpRequest& body) {
  nlohmann::json value = nlohmann::json::object();
  value["owner_user_id"] = body.owner_user_id;
  value["request"] = protocol::control_request_to_json(body.request);
  return json::to_compact_text(value);
}

std::string to_json(const ControlHttpResponse& body) {
  json::Writer w;
  w.begin_object().key("response");
  protocol::control_response_to_json(body.response, w);
  w.end_object();
  return std::move(w).take();
}

}  // namespace harborvale::api
