#include "harborvale/protocol/json_form.hpp"

#include "harborvale/json/record.hpp"

#include <array>
#include <type_traits>
#include <variant>

namespace harborvale::protocol {

using json::Field;
using json::Reader;
using json::Result;
using json::VariantKind;
using json::VariantSpec;

namespace {

constexpr std::array<VariantSpec, 3> kOperatingSystems{{
    {"Windows", VariantKind::Unit}, {"Linux", VariantKind::Unit}, {"MacOS", VariantKind::Unit}}};
constexpr std::array<VariantSpec, 2> kArchitectures{{{"X86_64", VariantKind::Unit}, {"AArch64", VariantKind::Unit}}};
constexpr std::array<VariantSpec, 9> kInputs{{
    {"MoveMouse", VariantKind::Struct}, {"MouseDown", VariantKind::Struct}, {"MouseUp", VariantKind::Struct},
    {"Click", VariantKind::Struct}, {"DoubleClick", VariantKind::Struct}, {"Scroll", VariantKind::Struct},
    {"KeyDown", VariantKind::Struct}, {"KeyUp", VariantKind::Struct}, {"TypeText", VariantKind::Struct}}};
constexpr std::array<VariantSpec, 9> kRequests{{
    {"Login", VariantKind::Struct}, {"RefreshToken", VariantKind::Struct}, {"RegisterDevice", VariantKind::Struct},
    {"OpenSession", VariantKind::Struct}, {"CloseSession", VariantKind::Struct}, {"Heartbeat", VariantKind::Newtype},
    {"ClipboardPush", VariantKind::Newtype}, {"ClipboardPull", VariantKind::Unit}, {"Input", VariantKind::Newtype}}};
constexpr std::array<VariantSpec, 6> kResponses{{
    {"Ok", VariantKind::Unit}, {"Authenticated", VariantKind::Struct}, {"DeviceRegistered", VariantKind::Struct},
    {"SessionOpened", VariantKind::Struct}, {"ClipboardText", VariantKind::Struct}, {"Error", VariantKind::Struct}}};

static_assert(kInputs.size() == std::variant_size_v<InputMessage::variant>);
static_assert(kRequests.size() == std::variant_size_v<ControlRequest::variant>);
static_assert(kResponses.size() == std::variant_size_v<ControlResponse::variant>);

template <class T>
Result<T> done(Result<void> status, T&& value) {
  if (!status) return std::unexpected(std::move(status.error()));
  return std::forward<T>(value);
}

// Reads a newtype variant's value with `read` and stores it in `out`.
template <class Out, class ReadFn>
Result<void> read_into(Out& out, Reader& r, ReadFn read) {
  auto value = read(r);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

template <class Tag>
auto id_reader() {
  return [](Reader& r) { return identifier_from_json<Tag>(r); };
}

Result<void> read_input_body(std::size_t index, Reader& r, InputMessage& out) {
  auto button = [&](auto variant, std::string_view description) -> Result<void> {
    auto status = json::read_record(r, description, {Field("button", variant.button)});
    if (status) out = variant;
    return status;
  };
  switch (index) {
    case 0: {
      input::MoveMouse v;
      auto s = json::read_record(r, "struct variant InputMessage::MoveMouse", {Field("x", v.x), Field("y", v.y)});
      if (s) out = v;
      return s;
    }
    case 1: return button(input::MouseDown{}, "struct variant InputMessage::MouseDown");
    case 2: return button(input::MouseUp{}, "struct variant InputMessage::MouseUp");
    case 3: return button(input::Click{}, "struct variant InputMessage::Click");
    case 4: return button(input::DoubleClick{}, "struct variant InputMessage::DoubleClick");
    case 5: {
      input::Scroll v;
      auto s = json::read_record(r, "struct variant InputMessage::Scroll",
                                 {Field("delta_x", v.delta_x), Field("delta_y", v.delta_y)});
      if (s) out = v;
      return s;
    }
    case 6: {
      input::KeyDown v;
      auto s = json::read_record(r, "struct variant InputMessage::KeyDown", {Field("key_code", v.key_code)});
      if (s) out = v;
      return s;
    }
    case 7: {
      input::KeyUp v;
      auto s = json::read_record(r, "struct variant InputMessage::KeyUp", {Field("key_code", v.key_code)});
      if (s) out = v;
      return s;
    }
    default: {
      input::TypeText v;
      auto s = json::read_record(r, "struct variant InputMessage::TypeText", {Field("text", v.text)});
      if (s) out = std::move(v);
      return s;
    }
  }
}

Result<void> read_request_body(std::size_t index, Reader& r, ControlRequest& out) {
  switch (index) {
    case 0: {
      request::Login v;
      auto s = json::read_record(r, "struct variant ControlRequest::Login",
                                 {Field("email", v.email), Field("password", v.password)});
      if (s) out = std::move(v);
      return s;
    }
    case 1: {
      request::RefreshToken v;
      auto s = json::read_record(r, "struct variant ControlRequest::RefreshToken",
                                 {Field("refresh_token", v.refresh_token)});
      if (s) out = std::move(v);
      return s;
    }
    case 2: {
      request::RegisterDevice v;
      auto s = json::read_record(r, "struct variant ControlRequest::RegisterDevice",
                                 {Field("fingerprint", v.fingerprint, device_fingerprint_from_json)});
      if (s) out = std::move(v);
      return s;
    }
    case 3: {
      request::OpenSession v;
      auto s = json::read_record(r, "struct variant ControlRequest::OpenSession",
                                 {Field("device_id", v.device_id, id_reader<DeviceIdTag>())});
      if (s) out = std::move(v);
      return s;
    }
    case 4: {
      request::CloseSession v;
      auto s = json::read_record(r, "struct variant ControlRequest::CloseSession",
                                 {Field("session_id", v.session_id, id_reader<SessionIdTag>())});
      if (s) out = std::move(v);
      return s;
    }
    case 5: return read_into(out, r, heartbeat_message_from_json);
    case 6: return read_into(out, r, clipboard_text_from_json);
    default: return read_into(out, r, input_message_from_json);
  }
}

Result<void> read_response_body(std::size_t index, Reader& r, ControlResponse& out) {
  switch (index) {
    case 1: {
      response::Authenticated v;
      auto s = json::read_record(r, "struct variant ControlResponse::Authenticated",
                                 {Field("user_id", v.user_id, id_reader<UserIdTag>()),
                                  Field("access_token", v.access_token), Field("refresh_token", v.refresh_token)});
      if (s) out = std::move(v);
      return s;
    }
    case 2: {
      response::DeviceRegistered v;
      auto s = json::read_record(r, "struct variant ControlResponse::DeviceRegistered",
                                 {Field("device_id", v.device_id, id_reader<DeviceIdTag>())});
      if (s) out = std::move(v);
      return s;
    }
    case 3: {
      response::SessionOpened v;
      auto s = json::read_record(r, "struct variant ControlResponse::SessionOpened",
                                 {Field("session_id", v.session_id, id_reader<SessionIdTag>())});
      if (s) out = std::move(v);
      return s;
    }
    case 4: {
      response::ClipboardText v;
      auto s = json::read_record(r, "struct variant ControlResponse::ClipboardText", {Field("text", v.text)});
      if (s) out = std::move(v);
      return s;
    }
    default: {
      response::Error v;
      auto s = json::read_record(r, "struct variant ControlResponse::Error",
                                 {Field("code", v.code), Field("message", v.message)});
      if (s) out = std::move(v);
      return s;
    }
  }
}

nlohmann::json to_json(const InputMessage& input) {
  nlohmann::json fields = std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, input::MoveMouse>) {
          return {{"x", v.x}, {"y", v.y}};
        } else if constexpr (std::is_same_v<T, input::Scroll>) {
          return {{"delta_x", v.delta_x}, {"delta_y", v.delta_y}};
        } else if constexpr (std::is_same_v<T, input::KeyDown> || std::is_same_v<T, input::KeyUp>) {
          return {{"key_code", v.key_code}};
        } else if constexpr (std::is_same_v<T, input::TypeText>) {
          return {{"text", v.text}};
        } else {
          return {{"button", v.button}};
        }
      },
      input);
  nlohmann::json out = nlohmann::json::object();
  out[std::string(kInputs[input.index()].name)] = std::move(fields);
  return out;
}

nlohmann::json to_json(const DeviceFingerprint& f) {
  return {
      {"device_name", f.device_name},
      {"hostname", f.hostname},
      {"operating_system", name_of(f.operating_system)},
      {"architecture", name_of(f.architecture)},
      {"memory_mb", f.memory_mb},
      {"cpu_model", f.cpu_model},
      {"app_version", f.app_version},
      {"screen",
       {{"width", f.screen.width}, {"height", f.screen.height}, {"scale_factor_percent", f.screen.scale_factor_percent}}},
  };
}

}  // namespace

Result<OperatingSystem> operating_system_from_json(Reader& r) {
  auto index = json::read_enum(r, kOperatingSystems, nullptr);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<OperatingSystem>(*index);
}

Result<PlatformArchitecture> platform_architecture_from_json(Reader& r) {
  auto index = json::read_enum(r, kArchitectures, nullptr);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<PlatformArchitecture>(*index);
}

Result<ScreenMetrics> screen_metrics_from_json(Reader& r) {
  ScreenMetrics m;
  auto s = json::read_record(r, "struct ScreenMetrics",
                             {Field("width", m.width), Field("height", m.height),
                              Field("scale_factor_percent", m.scale_factor_percent)});
  return done(std::move(s), std::move(m));
}

Result<DeviceFingerprint> device_fingerprint_from_json(Reader& r) {
  DeviceFingerprint f;
  auto s = json::read_record(r, "struct DeviceFingerprint",
                             {Field("device_name", f.device_name), Field("hostname", f.hostname),
                              Field("operating_system", f.operating_system, operating_system_from_json),
                              Field("architecture", f.architecture, platform_architecture_from_json),
                              Field("memory_mb", f.memory_mb), Field("cpu_model", f.cpu_model),
                              Field("app_version", f.app_version), Field("screen", f.screen, screen_metrics_from_json)});
  return done(std::move(s), std::move(f));
}

Result<HeartbeatMessage> heartbeat_message_from_json(Reader& r) {
  HeartbeatMessage h;
  auto s = json::read_record(r, "struct HeartbeatMessage",
                             {Field("device_id", h.device_id, id_reader<DeviceIdTag>()),
                              Field("timestamp_unix_ms", h.timestamp_unix_ms)});
  return done(std::move(s), std::move(h));
}

Result<ClipboardText> clipboard_text_from_json(Reader& r) {
  ClipboardText c;
  auto s = json::read_record(r, "struct ClipboardText", {Field("text", c.text)});
  return done(std::move(s), std::move(c));
}

Result<InputMessage> input_message_from_json(Reader& r) {
  InputMessage out;
  auto index = json::read_enum(r, kInputs, [&out](std::size_t i, Reader& body) { return read_input_body(i, body, out); });
  if (!index) return std::unexpected(std::move(index.error()));
  return out;
}

Result<ControlRequest> control_request_from_json(Reader& r) {
  ControlRequest out;
  auto index =
      json::read_enum(r, kRequests, [&out](std::size_t i, Reader& body) { return read_request_body(i, body, out); });
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index == 7) out = request::ClipboardPull{};
  return out;
}

Result<ControlResponse> control_response_from_json(Reader& r) {
  ControlResponse out;
  auto index =
      json::read_enum(r, kResponses, [&out](std::size_t i, Reader& body) { return read_response_body(i, body, out); });
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index == 0) out = response::Ok{};
  return out;
}

nlohmann::json control_request_to_json(const ControlRequest& request) {
  const std::string name(kRequests[request.index()].name);
  return std::visit(
      [&name](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        nlohmann::json body;
        if constexpr (std::is_same_v<T, request::ClipboardPull>) {
          return name;
        } else if constexpr (std::is_same_v<T, request::Login>) {
          body = {{"email", v.email}, {"password", v.password}};
        } else if constexpr (std::is_same_v<T, request::RefreshToken>) {
          body = {{"refresh_token", v.refresh_token}};
        } else if constexpr (std::is_same_v<T, request::RegisterDevice>) {
          body = {{"fingerprint", to_json(v.fingerprint)}};
        } else if constexpr (std::is_same_v<T, request::OpenSession>) {
          body = {{"device_id", v.device_id.as_str()}};
        } else if constexpr (std::is_same_v<T, request::CloseSession>) {
          body = {{"session_id", v.session_id.as_str()}};
        } else if constexpr (std::is_same_v<T, HeartbeatMessage>) {
          body = {{"device_id", v.device_id.as_str()}, {"timestamp_unix_ms", v.timestamp_unix_ms}};
        } else if constexpr (std::is_same_v<T, ClipboardText>) {
          body = {{"text", v.text}};
        } else {
          static_assert(std::is_same_v<T, InputMessage>);
          body = to_json(v);
        }
        nlohmann::json out = nlohmann::json::object();
        out[name] = std::move(body);
        return out;
      },
      request);
}

void control_response_to_json(const ControlResponse& response, json::Writer& out) {
  const std::string_view name = kResponses[response.index()].name;
  if (std::holds_alternative<response::Ok>(response)) {
    out.string(name);
    return;
  }
  out.begin_object().key(name).begin_object();
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, response::Authenticated>) {
          out.key("user_id").string(v.user_id.as_str());
          out.key("access_token").string(v.access_token);
          out.key("refresh_token").string(v.refresh_token);
        } else if constexpr (std::is_same_v<T, response::DeviceRegistered>) {
          out.key("device_id").string(v.device_id.as_str());
        } else if constexpr (std::is_same_v<T, response::SessionOpened>) {
          out.key("session_id").string(v.session_id.as_str());
        } else if constexpr (std::is_same_v<T, response::ClipboardText>) {
          out.key("text");
          if (v.text) {
            out.string(*v.text);
          } else {
            out.null();
          }
        } else if constexpr (std::is_same_v<T, response::Error>) {
          out.key("code").string(v.code);
          out.key("message").string(v.message);
        }
      },
      response);
  out.end_object().end_object();
}

std::string control_response_to_json(const ControlResponse& response) {
  json::Writer out;
  control_response_to_json(response, out);
  return std::move(out).take();
}

}  // namespace harborvale::protocol
