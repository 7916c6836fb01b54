/*
 * Reads and writes the control types in their JSON form, built on the json library's form helpers.
 * Each record and struct variant has a Form specialisation that lists its fields; read_struct and
 * write_struct hand that list to json::read_form and json::write_form. Enums and variant types are
 * named by VariantSpec tables and go through read_tagged and write_tagged. Requests are written
 * with sorted keys, and responses with keys in declaration order.
 */
#include "harborvale/protocol/json_form.hpp"

#include "harborvale/json/form.hpp"

#include <array>
#include <type_traits>
#include <variant>

namespace harborvale::protocol {

using json::KeyOrder;
using json::member;
using json::Reader;
using json::Result;
using json::VariantKind;
using json::VariantSpec;

namespace {

// Each table lists names in its type's alternative order. A name's position is the index emplaced
// when reading and the index looked up through value.index() when writing, so reordering one side
// swaps meanings.
constexpr std::array<VariantSpec, 3> kOperatingSystems{{
    {"Windows", VariantKind::Unit}, {"Linux", VariantKind::Unit}, {"MacOS", VariantKind::Unit}}};
constexpr std::array<VariantSpec, 2> kArchitectures{{{"X86_64", VariantKind::Unit}, {"AArch64", VariantKind::Unit}}};
constexpr std::array<VariantSpec, 9> kInputs{{
    {"MoveMouse", VariantKind::Struct}, {"MouseDown", VariantKind::Struct}, {"MouseUp", VariantKind::Struct},
    {"Click", VariantKind::Struct}, {"DoubleClick", VariantKind::Struct}, {"Scroll", VariantKind::Struct},
    {"KeyDown", VariantKind::Struct}, {"KeyUp", VariantKind::Struct}, {"TypeText", VariantKind::Struct}}};
// Heartbeat, ClipboardPush and Input are newtype variants because their alternatives are the
// carried types themselves. ClipboardPull is a unit variant because its struct is empty.
constexpr std::array<VariantSpec, 9> kRequests{{
    {"Login", VariantKind::Struct}, {"RefreshToken", VariantKind::Struct}, {"RegisterDevice", VariantKind::Struct},
    {"OpenSession", VariantKind::Struct}, {"CloseSession", VariantKind::Struct}, {"Heartbeat", VariantKind::Newtype},
    {"ClipboardPush", VariantKind::Newtype}, {"ClipboardPull", VariantKind::Unit}, {"Input", VariantKind::Newtype}}};
constexpr std::array<VariantSpec, 6> kResponses{{
    {"Ok", VariantKind::Unit}, {"Authenticated", VariantKind::Struct}, {"DeviceRegistered", VariantKind::Struct},
    {"SessionOpened", VariantKind::Struct}, {"ClipboardText", VariantKind::Struct}, {"Error", VariantKind::Struct}}};

// These checks catch a table that has gained or lost an entry compared with its variant, but they
// do not catch two names swapped.
static_assert(kInputs.size() == std::variant_size_v<InputMessage::variant>);
static_assert(kRequests.size() == std::variant_size_v<ControlRequest::variant>);
static_assert(kResponses.size() == std::variant_size_v<ControlResponse::variant>);

// How each record and struct variant reads and writes: its description for
// failure texts and its fields in declaration order, bound to a value.
template <class T>
struct Form;

// Declares Form<Type> with a description for failure texts and fields(v), which binds each member
// to a field of v. v is taken as OneOf<Type> auto&, so the same list serves write_struct with a
// const value and read_struct with a mutable one.
#define HV_FORM(Type, text, ...)                                                                       \
  template <>                                                                                          \
  struct Form<Type> {                                                                                  \
    static constexpr std::string_view description = text;                                              \
    static auto fields([[maybe_unused]] json::OneOf<Type> auto& v) { return std::tuple(__VA_ARGS__); } \
  }

template <class T>
void write_struct(json::Writer& w, const T& value, KeyOrder order) {
  // KeyOrder decides whether the keys follow the Form's field order or ascending byte order.
  json::write_form(w, value, order, [](const auto& v) { return Form<T>::fields(v); });
}

// Only requests carry nested records, and requests go out sorted.
constexpr auto write_nested = [](json::Writer& w, const auto& record) { write_struct(w, record, KeyOrder::Sorted); };
// Enum fields are written as their name string, e.g. OperatingSystem::Linux as "Linux", the same
// text the enum tables read.
constexpr auto write_name = [](json::Writer& w, auto value) { w.string(name_of(value)); };

// Identifier fields are read through identifier_from_json, so blank texts are accepted, and they
// are written as the bare text.
template <class Tag>
auto id_member(std::string_view name, auto& target) {
  return json::member(name, target, [](Reader& r) { return identifier_from_json<Tag>(r); },
                      [](json::Writer& w, const Identifier<Tag>& id) { w.string(id.as_str()); });
}

// The field order in each list is the declaration order. It is used for the Declared key order and
// for choosing which missing field is reported first.
HV_FORM(ScreenMetrics, "struct ScreenMetrics",
        member("width", v.width), member("height", v.height), member("scale_factor_percent", v.scale_factor_percent));
// Reading fills the struct directly, so DeviceFingerprint::create's blank and zero-memory checks
// are not applied to a received fingerprint.
HV_FORM(DeviceFingerprint, "struct DeviceFingerprint",
        member("device_name", v.device_name), member("hostname", v.hostname),
        member("operating_system", v.operating_system, operating_system_from_json, write_name),
        member("architecture", v.architecture, platform_architecture_from_json, write_name),
        member("memory_mb", v.memory_mb),
        member("cpu_model", v.cpu_model), member("app_version", v.app_version),
        member("screen", v.screen, screen_metrics_from_json, write_nested));
HV_FORM(HeartbeatMessage, "struct HeartbeatMessage",
        id_member<DeviceIdTag>("device_id", v.device_id), member("timestamp_unix_ms", v.timestamp_unix_ms));
// This is the request-side ClipboardText, with a plain text. The response-side ClipboardText at
// the end of the list holds an optional text.
HV_FORM(ClipboardText, "struct ClipboardText", member("text", v.text));

HV_FORM(input::MoveMouse, "struct variant InputMessage::MoveMouse", member("x", v.x), member("y", v.y));
HV_FORM(input::MouseDown, "struct variant InputMessage::MouseDown", member("button", v.button));
HV_FORM(input::MouseUp, "struct variant InputMessage::MouseUp", member("button", v.button));
HV_FORM(input::Click, "struct variant InputMessage::Click", member("button", v.button));
HV_FORM(input::DoubleClick, "struct variant InputMessage::DoubleClick", member("button", v.button));
HV_FORM(input::Scroll, "struct variant InputMessage::Scroll",
        member("delta_x", v.delta_x), member("delta_y", v.delta_y));
HV_FORM(input::KeyDown, "struct variant InputMessage::KeyDown", member("key_code", v.key_code));
HV_FORM(input::KeyUp, "struct variant InputMessage::KeyUp", member("key_code", v.key_code));
HV_FORM(input::TypeText, "struct variant InputMessage::TypeText", member("text", v.text));

HV_FORM(request::Login, "struct variant ControlRequest::Login",
        member("email", v.email), member("password", v.password));
HV_FORM(request::RefreshToken, "struct variant ControlRequest::RefreshToken", member("refresh_token", v.refresh_token));
HV_FORM(request::RegisterDevice, "struct variant ControlRequest::RegisterDevice",
        member("fingerprint", v.fingerprint, device_fingerprint_from_json, write_nested));
HV_FORM(request::OpenSession, "struct variant ControlRequest::OpenSession",
        id_member<DeviceIdTag>("device_id", v.device_id));
HV_FORM(request::CloseSession, "struct variant ControlRequest::CloseSession",
        id_member<SessionIdTag>("session_id", v.session_id));

HV_FORM(response::Authenticated, "struct variant ControlResponse::Authenticated",
        id_member<UserIdTag>("user_id", v.user_id), member("access_token", v.access_token),
        member("refresh_token", v.refresh_token));
HV_FORM(response::DeviceRegistered, "struct variant ControlResponse::DeviceRegistered",
        id_member<DeviceIdTag>("device_id", v.device_id));
HV_FORM(response::SessionOpened, "struct variant ControlResponse::SessionOpened",
        id_member<SessionIdTag>("session_id", v.session_id));
HV_FORM(response::ClipboardText, "struct variant ControlResponse::ClipboardText", member("text", v.text));
HV_FORM(response::Error, "struct variant ControlResponse::Error", member("code", v.code), member("message", v.message));

#undef HV_FORM

template <class T>
Result<T> read_struct(Reader& r) {
  return json::read_form<T>(r, Form<T>::description, [](auto& v) { return Form<T>::fields(v); });
}

// Reads the value under a variant's name: the fields of a struct variant, or
// the carried value of a newtype variant.
template <class T>
Result<T> read_body(Reader& r) {
  // InputMessage is the one carried value that is itself an enum, so it is read through
  // read_tagged and not through a Form.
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
  // out starts as the first alternative, default-constructed, and is replaced only when an index
  // matches.
  Variant out;
  // Turns the runtime index into a compile-time K by trying every K in the fold; only the matching
  // K emplaces. A null body means no value is to be read, which is the unit-variant path.
  auto visit_index = [&out]<std::size_t... I>(std::size_t index, Reader* body, std::index_sequence<I...>) {
    Result<void> status;
    auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      using T = std::variant_alternative_t<K, Alternatives>;
      if (index != K) return;
      // An empty alternative is emplaced without reading anything, whether or not a body is given.
      if constexpr (std::is_empty_v<T>) {
        out.template emplace<K>();
      } else if (body != nullptr) {
        auto value = read_body<T>(*body);
        if (value) {
          out.template emplace<K>(std::move(*value));
        } else {
          // A failed body read leaves out unchanged and is handed back as the callback's status.
          status = std::unexpected(std::move(value.error()));
        }
      }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    return status;
  };
  // read_enum yields the index of the matched name. For a variant that carries a value, the lambda
  // gets a reader positioned on that value and fills out.
  auto index = json::read_enum(r, specs, [&](std::size_t i, Reader& body) {
    return visit_index(i, &body, std::make_index_sequence<N>{});
  });
  if (!index) return std::unexpected(std::move(index.error()));
  // A unit variant is emplaced here after its name has been read, with a null body so nothing more
  // is consumed. For example, "ClipboardPull" yields index 7 and emplaces request::ClipboardPull.
  if (specs[*index].kind == VariantKind::Unit) (void)visit_index(*index, nullptr, std::make_index_sequence<N>{});
  return out;
}

// Writes an enum value: a unit variant as its name, any other as an object
// whose only member is the name holding the value.
template <class Variant, std::size_t N>
void write_tagged(json::Writer& w, const Variant& value, const std::array<VariantSpec, N>& specs, KeyOrder order) {
  // For example, a held SessionOpened sits at index 3 and is written as
  // {"SessionOpened":{"session_id":"..."}}.
  const std::string_view name = specs[value.index()].name;
  // The value is visited through its std::variant base, cast explicitly, so std::visit sees the
  // variant type itself.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Empty alternatives such as Ok and ClipboardPull are written as the bare name string.
        if constexpr (std::is_empty_v<T>) {
          w.string(name);
        } else {
          w.begin_object().key(name);
          // Input nests an enum inside the wrapper object, giving e.g.
          // {"Input":{"Click":{"button":0}}}, and passes the same key order down.
          if constexpr (std::is_same_v<T, InputMessage>) {
            write_tagged(w, v, kInputs, order);
          } else {
            write_struct(w, v, order);
          }
          w.end_object();
        }
      },
      static_cast<const typename Variant::variant&>(value));
}

}  // namespace

Result<OperatingSystem> operating_system_from_json(Reader& r) {
  // A unit-only enum passes no body callback. The index is cast straight to the enum, so the table
  // order must match the enumerator values.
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

void control_request_to_json(const ControlRequest& request, json::Writer& out) {
  write_tagged(out, request, kRequests, KeyOrder::Sorted);
}

void control_response_to_json(const ControlResponse& response, json::Writer& out) {
  write_tagged(out, response, kResponses, KeyOrder::Declared);
}

namespace {

// The function-pointer parameter picks the Writer overload out of the overloaded name, so
// compact_text can take control_request_to_json or control_response_to_json directly.
template <class T>
std::string compact_text(const T& value, void (*write)(const T&, json::Writer&)) {
  json::Writer out;
  write(value, out);
  return std::move(out).take();
}

}  // namespace

std::string control_request_to_json(const ControlRequest& request) {
  return compact_text(request, control_request_to_json);
}

std::string control_response_to_json(const ControlResponse& response) {
  return compact_text(response, control_response_to_json);
}

}  // namespace harborvale::protocol
