#pragma once

// The JSON form of the control types carried by the HTTP control API.
//
// Records are objects keyed by field name (the readers also take the array
// form); identifiers are bare strings; unit variants are their name as a
// string; struct variants are {"Name":{fields}}; newtype variants are
// {"Name":value}. Readers take keys in any order, skip unknown keys, refuse
// duplicates and report the first missing required field in declaration
// order; every failure is a json::Error whose text ends in
// " at line L column C". Texts and identifiers are taken exactly as sent:
// blank identifiers are accepted (their constructors are not applied).
//
// Each reader is positioned at the value and consumes exactly that value, so
// it can serve as a json::Field reader inside a larger body.

#include "harborvale/json/reader.hpp"
#include "harborvale/json/writer.hpp"
#include "harborvale/protocol/device.hpp"
#include "harborvale/protocol/ids.hpp"
#include "harborvale/protocol/messages.hpp"

#include <string>

namespace harborvale::protocol {

// Client side: appends the compact text of the request with the keys of
// every object in ascending byte order.
void control_request_to_json(const ControlRequest& request, json::Writer& out);
std::string control_request_to_json(const ControlRequest& request);

// Client side: reads the `response` of a control answer.
json::Result<ControlResponse> control_response_from_json(json::Reader& reader);

// Server side: reads the `request` of a control body.
json::Result<ControlRequest> control_request_from_json(json::Reader& reader);

// Server side: appends the compact text of the response with each variant's
// fields in declaration order ("Ok", {"Error":{"code":..,"message":..}}).
void control_response_to_json(const ControlResponse& response, json::Writer& out);
std::string control_response_to_json(const ControlResponse& response);

// Readers of the nested types, with the same contract.
json::Result<InputMessage> input_message_from_json(json::Reader& reader);
json::Result<DeviceFingerprint> device_fingerprint_from_json(json::Reader& reader);
json::Result<ScreenMetrics> screen_metrics_from_json(json::Reader& reader);
json::Result<HeartbeatMessage> heartbeat_message_from_json(json::Reader& reader);
json::Result<ClipboardText> clipboard_text_from_json(json::Reader& reader);
json::Result<OperatingSystem> operating_system_from_json(json::Reader& reader);
json::Result<PlatformArchitecture> platform_architecture_from_json(json::Reader& reader);

// A bare JSON string, taken as received.
template <class Tag>
json::Result<Identifier<Tag>> identifier_from_json(json::Reader& reader) {
  auto text = reader.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  return Identifier<Tag>::unchecked(std::move(*text));
}

}  // namespace harborvale::protocol
