#pragma once

// Control requests and responses, input events, video frames and the relay
// message. All are plain values: copies are deep and they move freely between
// threads. The alternative order of every variant is its index on the relay.
//
// Each variant type derives from std::variant, so std::visit, std::get,
// std::holds_alternative and index() work on it directly; the nested names
// (ControlRequest::Login, InputMessage::MoveMouse, ...) name its alternatives.

#include "harborvale/protocol/device.hpp"
#include "harborvale/protocol/ids.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace harborvale::protocol {

namespace input {
struct MoveMouse { std::int32_t x = 0; std::int32_t y = 0; friend bool operator==(const MoveMouse&, const MoveMouse&) = default; };
// Buttons: 0 left, 1 right, 2 middle; the protocol puts no range on them.
struct MouseDown { std::uint8_t button = 0; friend bool operator==(const MouseDown&, const MouseDown&) = default; };
struct MouseUp { std::uint8_t button = 0; friend bool operator==(const MouseUp&, const MouseUp&) = default; };
struct Click { std::uint8_t button = 0; friend bool operator==(const Click&, const Click&) = default; };
struct DoubleClick { std::uint8_t button = 0; friend bool operator==(const DoubleClick&, const DoubleClick&) = default; };
struct Scroll { std::int32_t delta_x = 0; std::int32_t delta_y = 0; friend bool operator==(const Scroll&, const Scroll&) = default; };
// Windows virtual-key codes.
struct KeyDown { std::uint32_t key_code = 0; friend bool operator==(const KeyDown&, const KeyDown&) = default; };
struct KeyUp { std::uint32_t key_code = 0; friend bool operator==(const KeyUp&, const KeyUp&) = default; };
struct TypeText { std::string text; friend bool operator==(const TypeText&, const TypeText&) = default; };
}  // namespace input

struct InputMessage : std::variant<input::MoveMouse, input::MouseDown, input::MouseUp, input::Click,
                                   input::DoubleClick, input::Scroll, input::KeyDown, input::KeyUp,
                                   input::TypeText> {
  using variant::variant;
  using MoveMouse = input::MoveMouse;
  using MouseDown = input::MouseDown;
  using MouseUp = input::MouseUp;
  using Click = input::Click;
  using DoubleClick = input::DoubleClick;
  using Scroll = input::Scroll;
  using KeyDown = input::KeyDown;
  using KeyUp = input::KeyUp;
  using TypeText = input::TypeText;
};

struct HeartbeatMessage {
  DeviceId device_id;
  std::uint64_t timestamp_unix_ms = 0;

  friend bool operator==(const HeartbeatMessage&, const HeartbeatMessage&) = default;
};

struct ClipboardText {
  std::string text;

  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};

namespace request {
struct Login { std::string email; std::string password; friend bool operator==(const Login&, const Login&) = default; };
struct RefreshToken { std::string refresh_token; friend bool operator==(const RefreshToken&, const RefreshToken&) = default; };
struct RegisterDevice { DeviceFingerprint fingerprint; friend bool operator==(const RegisterDevice&, const RegisterDevice&) = default; };
struct OpenSession { DeviceId device_id; friend bool operator==(const OpenSession&, const OpenSession&) = default; };
struct CloseSession { SessionId session_id; friend bool operator==(const CloseSession&, const CloseSession&) = default; };
struct ClipboardPull { friend bool operator==(const ClipboardPull&, const ClipboardPull&) = default; };
}  // namespace request

// Heartbeat, ClipboardPush and Input carry HeartbeatMessage, ClipboardText and
// InputMessage directly.
struct ControlRequest : std::variant<request::Login, request::RefreshToken, request::RegisterDevice,
                                     request::OpenSession, request::CloseSession, HeartbeatMessage,
                                     ClipboardText, request::ClipboardPull, InputMessage> {
  using variant::variant;
  using Login = request::Login;
  using RefreshToken = request::RefreshToken;
  using RegisterDevice = request::RegisterDevice;
  using OpenSession = request::OpenSession;
  using CloseSession = request::CloseSession;
  using Heartbeat = HeartbeatMessage;
  using ClipboardPush = protocol::ClipboardText;
  using ClipboardPull = request::ClipboardPull;
  using Input = InputMessage;
};

namespace response {
struct Ok { friend bool operator==(const Ok&, const Ok&) = default; };
struct Authenticated {
  UserId user_id;
  std::string access_token;
  std::string refresh_token;
  friend bool operator==(const Authenticated&, const Authenticated&) = default;
};
struct DeviceRegistered { DeviceId device_id; friend bool operator==(const DeviceRegistered&, const DeviceRegistered&) = default; };
struct SessionOpened { SessionId session_id; friend bool operator==(const SessionOpened&, const SessionOpened&) = default; };
// Absent when the clipboard holds no text, only blank text, or cannot be read.
struct ClipboardText { std::optional<std::string> text; friend bool operator==(const ClipboardText&, const ClipboardText&) = default; };
struct Error { std::string code; std::string message; friend bool operator==(const Error&, const Error&) = default; };
}  // namespace response

struct ControlResponse : std::variant<response::Ok, response::Authenticated, response::DeviceRegistered,
                                      response::SessionOpened, response::ClipboardText, response::Error> {
  using variant::variant;
  using Ok = response::Ok;
  using Authenticated = response::Authenticated;
  using DeviceRegistered = response::DeviceRegistered;
  using SessionOpened = response::SessionOpened;
  using ClipboardText = response::ClipboardText;
  using Error = response::Error;
};

// One complete JPEG picture of the host's screen.
struct VideoFrameMessage {
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> jpeg;

  friend bool operator==(const VideoFrameMessage&, const VideoFrameMessage&) = default;
};

// The operation a relay message belongs to. Receivers never test it.
enum class ProtocolKind : std::uint32_t {
  AuthLogin = 0,
  AuthRefresh = 1,
  DeviceRegister = 2,
  DeviceHeartbeat = 3,
  SessionOpen = 4,
  SessionClose = 5,
  SessionList = 6,
  ClipboardPush = 7,
  ClipboardPull = 8,
  InputEvent = 9,
  ControlStream = 10,
  VideoFrame = 11,
};
inline constexpr std::uint32_t kProtocolKindCount = 12;

template <class Payload>
struct ProtocolEnvelope {
  MessageId message_id;
  ProtocolKind kind = ProtocolKind::AuthLogin;
  Payload payload;

  friend bool operator==(const ProtocolEnvelope&, const ProtocolEnvelope&) = default;
};

using RequestEnvelope = ProtocolEnvelope<ControlRequest>;
using ResponseEnvelope = ProtocolEnvelope<ControlResponse>;
using VideoFrameEnvelope = ProtocolEnvelope<VideoFrameMessage>;

// The relay message: Request (0), Response (1), VideoFrame (2).
struct ControlMessage : std::variant<RequestEnvelope, ResponseEnvelope, VideoFrameEnvelope> {
  using variant::variant;
  using Request = RequestEnvelope;
  using Response = ResponseEnvelope;
  using VideoFrame = VideoFrameEnvelope;
};

// One-line debug form printed by the command line, e.g.
// SessionOpened { session_id: SessionId("3") } or ClipboardText { text: None }.
std::string debug_string(const ControlResponse& response);

}  // namespace harborvale::protocol
