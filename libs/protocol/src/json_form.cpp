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

// How each record and struct variant reads: its description for failure
// texts and its fields in declaration order, bound to a value.
template <class T>
struct Form;

#define HV_FORM(Type, text, ...)                                         \
  template <>                                                            \
  struct Form<Type> {                                                    \
    static constexpr std::string_view description = text;               \
    static auto fields([[maybe_unused]] Type& v) { return std::array{__VA_ARGS__}; } \
  }

template <class Tag>
auto id_reader() {
  return [](Reader& r) { return identifier_from_json<Tag>(r); };
}

HV_FORM(ScreenMetrics, "struct ScreenMetrics",
        Field("width", v.width), Field("height", v.height), Field("scale_factor_percent", v.scale_factor_percent));
HV_FORM(DeviceFingerprint, "struct DeviceFingerprint",
        Field("device_name", v.device_name), Field("hostname", v.hostname),
        Field("operating_system", v.operating_system, operating_system_from_json),
        Field("architecture", v.architecture, platform_architecture_from_json), Field("memory_mb", v.memory_mb),
        Field("cpu_model", v.cpu_model), Field("app_version", v.app_version),
        Field("screen", v.screen, screen_metrics_from_json));
HV_FORM(HeartbeatMessage, "struct HeartbeatMessage",
        Field("device_id", v.device_id, id_reader<DeviceIdTag>()), Field("timestamp_unix_ms", v.timestamp_unix_ms));
HV_FORM(ClipboardText, "struct ClipboardText", Field("text", v.text));

HV_FORM(input::MoveMouse, "struct variant InputMessage::MoveMouse", Field("x", v.x), Field("y", v.y));
HV_FORM(input::MouseDown, "struct variant InputMessage::MouseDown", Field("button", v.button));
HV_FORM(input::MouseUp, "struct variant InputMessage::MouseUp", Field("button", v.button));
HV_FORM(input::Click, "struct variant InputMessage::Click", Field("button", v.button));
HV_FORM(input::DoubleClick, "struct variant InputMessage::DoubleClick", Field("button", v.button));
HV_FORM(input::Scroll, "struct variant InputMessage::Scroll", Field("delta_x", v.delta_x), Field("delta_y", v.delta_y));
HV_FORM(input::KeyDown, "struct variant InputMessage::KeyDown", Field("key_code", v.key_code));
HV_FORM(input::KeyUp, "struct variant InputMessage::KeyUp", Field("key_code", v.key_code));
HV_FORM(input::TypeText, "struct variant InputMessage::TypeText", Field("text", v.text));

HV_FORM(request::Login, "struct variant ControlRequest::Login", Field("email", v.email), Field("password", v.password));
HV_FORM(request::RefreshToken, "struct variant ControlRequest::RefreshToken", Field("refresh_token", v.refresh_token));
HV_FORM(request::RegisterDevice, "struct variant ControlRequest::RegisterDevice",
        Field("fingerprint", v.fingerprint, device_fingerprint_from_json));
HV_FORM(request::OpenSession, "struct variant ControlRequest::OpenSession",
        Field("device_id", v.device_id, id_reader<DeviceIdTag>()));
HV_FORM(request::CloseSession, "struct variant ControlRequest::CloseSession",
        Field("session_id", v.session_id, id_reader<SessionIdTag>()));

HV_FORM(response::Authenticated, "struct variant ControlResponse::Authenticated",
        Field("user_id", v.user_id, id_reader<UserIdTag>()), Field("access_token", v.access_token),
        Field("refresh_token", v.refresh_token));
HV_FORM(response::DeviceRegistered, "struct variant ControlResponse::DeviceRegistered",
        Field("device_id", v.device_id, id_reader<DeviceIdTag>()));
HV_FORM(response::SessionOpened, "struct variant ControlResponse::SessionOpened",
        Field("session_id", v.session_id, id_reader<SessionIdTag>()));
HV_FORM(response::ClipboardText, "struct variant ControlResponse::ClipboardText", Field("text", v.text));
HV_FORM(response::Error, "struct variant ControlResponse::Error", Field("code", v.code), Field("message", v.message));

#undef HV_FORM

template <class T>
Result<T> read_struct(Reader& r) {
  T value;
  const auto fields = Form<T>::fields(value);
  if (auto s = json::read_record(r, Form<T>::description, fields); !s) return std::unexpected(std::move(s.error()));
  return value;
}

// Reads the value under a variant's name: the fields of a struct variant, or
// the carried value of a newtype variant.
template <class T>
Result<T> read_body(Reader& r) {
  if constexpr (std::is_same_v<T, InputMessage>) {
    return input_message_from_json(r);
  } else {
    return read_struct<T>(r);
  }
}

// Reads an enum whose alternatives are those of `Variant`, named by `specs`.
template <class Variant, std::size_t N>
Result<Variant> read_tagged(Reader& r, const std::array<VariantSpec, N>& specs) {
  using Alternatives = typename Variant::variant;
  static_assert(std::variant_size_v<Alternatives> == N);
  Variant out;
  auto visit_index = [&out]<std::size_t... I>(std::size_t index, Reader* body, std::index_sequence<I...>) {
    Result<void> status;
    auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      using T = std::variant_alternative_t<K, Alternatives>;
      if (index != K) return;
      if constexpr (std::is_empty_v<T>) {
        out.template emplace<K>();
      } else if (body != nullptr) {
        auto value = read_body<T>(*body);
        if (value) {
          out.template emplace<K>(std::move(*value));
        } else {
          status = std::unexpected(std::move(value.error()));
        }
      }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    return status;
  };
  auto index = json::read_enum(r, specs, [&](std::size_t i, Reader& body) {
    return visit_index(i, &body, std::make_index_sequence<N>{});
  });
  if (!index) return std::unexpected(std::move(index.error()));
  if (specs[*index].kind == VariantKind::Unit) (void)visit_index(*index, nullptr, std::make_index_sequence<N>{});
  return out;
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

Result<ScreenMetrics> screen_metrics_from_json(Reader& r) { return read_struct<ScreenMetrics>(r); }
Result<DeviceFingerprint> device_fingerprint_from_json(Reader& r) { return read_struct<DeviceFingerprint>(r); }
Result<HeartbeatMessage> heartbeat_message_from_json(Reader& r) { return read_struct<HeartbeatMessage>(r); }
Result<ClipboardText> clipboard_text_from_json(Reader& r) { return read_struct<ClipboardText>(r); }
Result<InputMessage> input_message_from_json(Reader& r) { return read_tagged<InputMessage>(r, kInputs); }
Result<ControlRequest> control_request_from_json(Reader& r) { return read_tagged<ControlRequest>(r, kRequests); }
Result<ControlResponse> control_response_from_json(Reader& r) { return read_tagged<ControlResponse>(r, kResponses); }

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
