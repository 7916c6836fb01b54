#include "harborvale/protocol/wire.hpp"

#include "harborvale/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace harborvale::protocol {

// The relay layout is our own, field by field, so it is written and read by
// hand rather than through a generic serializer.

WireError WireError::invalid_utf8(std::uint64_t valid_up_to, std::optional<std::uint8_t> invalid_length) noexcept {
  WireError e(Kind::InvalidUtf8);
  e.valid_up_to_ = valid_up_to;
  e.invalid_length_ = invalid_length;
  return e;
}

WireError WireError::invalid_option_tag(std::uint8_t tag) noexcept {
  WireError e(Kind::InvalidOptionTag);
  e.tag_ = tag;
  return e;
}

WireError WireError::invalid_variant_index(std::uint32_t index, std::uint32_t bound) noexcept {
  WireError e(Kind::InvalidVariantIndex);
  e.index_ = index;
  e.bound_ = bound;
  return e;
}

std::string WireError::to_string() const {
  switch (kind_) {
    case Kind::Truncated: return "io error: unexpected end of file";
    case Kind::LengthPastEnd: return "io error: ";
    case Kind::InvalidUtf8:
      if (invalid_length_) {
        return fmt::format("string is not valid utf8: invalid utf-8 sequence of {} bytes from index {}",
                           *invalid_length_, valid_up_to_);
      }
      return fmt::format("string is not valid utf8: incomplete utf-8 byte sequence from index {}", valid_up_to_);
    case Kind::InvalidOptionTag: return fmt::format("tag for enum is not valid, found {}", tag_);
    case Kind::InvalidVariantIndex:
      return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index_, bound_);
  }
  return {};
}

namespace {

constexpr std::uint32_t kControlMessageCount = 3;
constexpr std::uint32_t kControlRequestCount = 9;
constexpr std::uint32_t kControlResponseCount = 6;
constexpr std::uint32_t kInputMessageCount = 9;
constexpr std::size_t kMaxJpegReservation = 1'048'576;

static_assert(std::variant_size_v<ControlMessage::variant> == kControlMessageCount);
static_assert(std::variant_size_v<ControlRequest::variant> == kControlRequestCount);
static_assert(std::variant_size_v<ControlResponse::variant> == kControlResponseCount);
static_assert(std::variant_size_v<InputMessage::variant> == kInputMessageCount);

// ---- sizes ----

constexpr std::size_t text_size(std::string_view s) noexcept { return 8 + s.size(); }

std::size_t payload_size(const InputMessage& input) noexcept {
  return 4 + std::visit(
                 [](const auto& v) -> std::size_t {
                   using T = std::decay_t<decltype(v)>;
                   if constexpr (std::is_same_v<T, input::MoveMouse> || std::is_same_v<T, input::Scroll>) {
                     return 8;
                   } else if constexpr (std::is_same_v<T, input::KeyDown> || std::is_same_v<T, input::KeyUp>) {
                     return 4;
                   } else if constexpr (std::is_same_v<T, input::TypeText>) {
                     return text_size(v.text);
                   } else {
                     return 1;
                   }
                 },
                 input);
}

std::size_t payload_size(const DeviceFingerprint& f) noexcept {
  return text_size(f.device_name) + text_size(f.hostname) + 4 + 4 + 8 + text_size(f.cpu_model) +
         text_size(f.app_version) + 4 + 4 + 2;
}

std::size_t payload_size(const ControlRequest& request) noexcept {
  return 4 + std::visit(
                 [](const auto& v) -> std::size_t {
                   using T = std::decay_t<decltype(v)>;
                   if constexpr (std::is_same_v<T, request::Login>) {
                     return text_size(v.email) + text_size(v.password);
                   } else if constexpr (std::is_same_v<T, request::RefreshToken>) {
                     return text_size(v.refresh_token);
                   } else if constexpr (std::is_same_v<T, request::RegisterDevice>) {
                     return payload_size(v.fingerprint);
                   } else if constexpr (std::is_same_v<T, request::OpenSession>) {
                     return text_size(v.device_id.as_str());
                   } else if constexpr (std::is_same_v<T, request::CloseSession>) {
                     return text_size(v.session_id.as_str());
                   } else if constexpr (std::is_same_v<T, HeartbeatMessage>) {
                     return text_size(v.device_id.as_str()) + 8;
                   } else if constexpr (std::is_same_v<T, ClipboardText>) {
                     return text_size(v.text);
                   } else if constexpr (std::is_same_v<T, request::ClipboardPull>) {
                     return 0;
                   } else {
                     static_assert(std::is_same_v<T, InputMessage>);
                     return payload_size(v);
                   }
                 },
                 request);
}

std::size_t payload_size(const ControlResponse& response) noexcept {
  return 4 + std::visit(
                 [](const auto& v) -> std::size_t {
                   using T = std::decay_t<decltype(v)>;
                   if constexpr (std::is_same_v<T, response::Ok>) {
                     return 0;
                   } else if constexpr (std::is_same_v<T, response::Authenticated>) {
                     return text_size(v.user_id.as_str()) + text_size(v.access_token) + text_size(v.refresh_token);
                   } else if constexpr (std::is_same_v<T, response::DeviceRegistered>) {
                     return text_size(v.device_id.as_str());
                   } else if constexpr (std::is_same_v<T, response::SessionOpened>) {
                     return text_size(v.session_id.as_str());
                   } else if constexpr (std::is_same_v<T, response::ClipboardText>) {
                     return 1 + (v.text ? text_size(*v.text) : 0);
                   } else {
                     static_assert(std::is_same_v<T, response::Error>);
                     return text_size(v.code) + text_size(v.message);
                   }
                 },
                 response);
}

std::size_t payload_size(const VideoFrameMessage& frame) noexcept { return 8 + 4 + 4 + 8 + frame.jpeg.size(); }

// ---- encoding ----

class Writer {
 public:
  explicit Writer(std::size_t size) { out_.reserve(size); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void i32(std::int32_t v) { le(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v) { le(v); }
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    u64(n);
    out_.insert(out_.end(), p, p + n);
  }
  void text(std::string_view s) { bytes(s.data(), s.size()); }
  template <class E>
  void index(E e) { u32(static_cast<std::uint32_t>(e)); }

  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  template <class U>
  void le(U v) {
    std::array<std::uint8_t, sizeof(U)> b;
    for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out_.insert(out_.end(), b.begin(), b.end());
  }

  std::vector<std::uint8_t> out_;
};

void write(Writer& w, const InputMessage& input) {
  w.u32(static_cast<std::uint32_t>(input.index()));
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, input::MoveMouse>) {
          w.i32(v.x);
          w.i32(v.y);
        } else if constexpr (std::is_same_v<T, input::Scroll>) {
          w.i32(v.delta_x);
          w.i32(v.delta_y);
        } else if constexpr (std::is_same_v<T, input::KeyDown> || std::is_same_v<T, input::KeyUp>) {
          w.u32(v.key_code);
        } else if constexpr (std::is_same_v<T, input::TypeText>) {
          w.text(v.text);
        } else {
          w.u8(v.button);
        }
      },
      input);
}

void write(Writer& w, const DeviceFingerprint& f) {
  w.text(f.device_name);
  w.text(f.hostname);
  w.index(f.operating_system);
  w.index(f.architecture);
  w.u64(f.memory_mb);
  w.text(f.cpu_model);
  w.text(f.app_version);
  w.u32(f.screen.width);
  w.u32(f.screen.height);
  w.u16(f.screen.scale_factor_percent);
}

void write(Writer& w, const ControlRequest& request) {
  w.u32(static_cast<std::uint32_t>(request.index()));
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, request::Login>) {
          w.text(v.email);
          w.text(v.password);
        } else if constexpr (std::is_same_v<T, request::RefreshToken>) {
          w.text(v.refresh_token);
        } else if constexpr (std::is_same_v<T, request::RegisterDevice>) {
          write(w, v.fingerprint);
        } else if constexpr (std::is_same_v<T, request::OpenSession>) {
          w.text(v.device_id.as_str());
        } else if constexpr (std::is_same_v<T, request::CloseSession>) {
          w.text(v.session_id.as_str());
        } else if constexpr (std::is_same_v<T, HeartbeatMessage>) {
          w.text(v.device_id.as_str());
          w.u64(v.timestamp_unix_ms);
        } else if constexpr (std::is_same_v<T, ClipboardText>) {
          w.text(v.text);
        } else if constexpr (std::is_same_v<T, request::ClipboardPull>) {
        } else {
          write(w, v);
        }
      },
      request);
}

void write(Writer& w, const ControlResponse& response) {
  w.u32(static_cast<std::uint32_t>(response.index()));
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, response::Ok>) {
        } else if constexpr (std::is_same_v<T, response::Authenticated>) {
          w.text(v.user_id.as_str());
          w.text(v.access_token);
          w.text(v.refresh_token);
        } else if constexpr (std::is_same_v<T, response::DeviceRegistered>) {
          w.text(v.device_id.as_str());
        } else if constexpr (std::is_same_v<T, response::SessionOpened>) {
          w.text(v.session_id.as_str());
        } else if constexpr (std::is_same_v<T, response::ClipboardText>) {
          w.u8(v.text ? 1 : 0);
          if (v.text) w.text(*v.text);
        } else {
          w.text(v.code);
          w.text(v.message);
        }
      },
      response);
}

void write(Writer& w, const VideoFrameMessage& frame) {
  w.u64(frame.sequence);
  w.u32(frame.width);
  w.u32(frame.height);
  w.bytes(frame.jpeg.data(), frame.jpeg.size());
}

// ---- decoding ----

// Reads in layout order. The first fault sticks: later reads return zero
// values and do nothing, so callers test `failed()` before acting on an index.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) noexcept : in_(in) {}

  bool failed() const noexcept { return error_.has_value(); }
  const WireError& error() const noexcept { return *error_; }

  std::uint8_t u8() noexcept { return le<std::uint8_t>(); }
  std::uint16_t u16() noexcept { return le<std::uint16_t>(); }
  std::uint32_t u32() noexcept { return le<std::uint32_t>(); }
  std::int32_t i32() noexcept { return static_cast<std::int32_t>(le<std::uint32_t>()); }
  std::uint64_t u64() noexcept { return le<std::uint64_t>(); }

  // A variant index tested against its bound as soon as it is read.
  std::uint32_t index(std::uint32_t bound) noexcept {
    const std::uint32_t i = u32();
    if (!failed() && i >= bound) fail(WireError::invalid_variant_index(i, bound));
    return i;
  }

  std::string text() {
    const std::uint64_t n = u64();
    if (failed()) return {};
    if (n > remaining()) {
      fail(WireError::length_past_end());
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(n));
    if (const auto fault = base::find_utf8_fault(s)) {
      fail(WireError::invalid_utf8(fault->valid_up_to, fault->invalid_length));
      return {};
    }
    pos_ += s.size();
    return std::string(s);
  }

  std::optional<std::string> optional_text() {
    const std::uint8_t tag = u8();
    if (failed()) return std::nullopt;
    if (tag == 0) return std::nullopt;
    if (tag != 1) {
      fail(WireError::invalid_option_tag(tag));
      return std::nullopt;
    }
    return text();
  }

  // A forged count cannot make us reserve more than kMaxJpegReservation
  // before the bytes are really there.
  std::vector<std::uint8_t> jpeg() {
    const std::uint64_t n = u64();
    if (failed()) return {};
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxJpegReservation)));
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining()));
    out.insert(out.end(), in_.begin() + static_cast<std::ptrdiff_t>(pos_),
               in_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
    pos_ += take;
    if (take < n) {
      fail(WireError::truncated());
      return {};
    }
    return out;
  }

 private:
  std::size_t remaining() const noexcept { return in_.size() - pos_; }

  void fail(WireError e) noexcept {
    if (!error_) error_ = e;
  }

  template <class U>
  U le() noexcept {
    if (failed()) return 0;
    if (remaining() < sizeof(U)) {
      fail(WireError::truncated());
      return 0;
    }
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(in_[pos_ + i]) << (8 * i));
    pos_ += sizeof(U);
    return v;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::optional<WireError> error_;
};

InputMessage read_input(Reader& r) {
  const std::uint32_t index = r.index(kInputMessageCount);
  if (r.failed()) return {};
  switch (index) {
    case 0: { auto x = r.i32(); auto y = r.i32(); return input::MoveMouse{x, y}; }
    case 1: return input::MouseDown{r.u8()};
    case 2: return input::MouseUp{r.u8()};
    case 3: return input::Click{r.u8()};
    case 4: return input::DoubleClick{r.u8()};
    case 5: { auto dx = r.i32(); auto dy = r.i32(); return input::Scroll{dx, dy}; }
    case 6: return input::KeyDown{r.u32()};
    case 7: return input::KeyUp{r.u32()};
    default: return input::TypeText{r.text()};
  }
}

DeviceFingerprint read_fingerprint(Reader& r) {
  DeviceFingerprint f;
  f.device_name = r.text();
  f.hostname = r.text();
  f.operating_system = static_cast<OperatingSystem>(r.index(kOperatingSystemCount));
  f.architecture = static_cast<PlatformArchitecture>(r.index(kPlatformArchitectureCount));
  f.memory_mb = r.u64();
  f.cpu_model = r.text();
  f.app_version = r.text();
  f.screen.width = r.u32();
  f.screen.height = r.u32();
  f.screen.scale_factor_percent = r.u16();
  return f;
}

ControlRequest read_request(Reader& r) {
  const std::uint32_t index = r.index(kControlRequestCount);
  if (r.failed()) return {};
  switch (index) {
    case 0: { auto email = r.text(); auto password = r.text(); return request::Login{std::move(email), std::move(password)}; }
    case 1: return request::RefreshToken{r.text()};
    case 2: return request::RegisterDevice{read_fingerprint(r)};
    case 3: return request::OpenSession{DeviceId::unchecked(r.text())};
    case 4: return request::CloseSession{SessionId::unchecked(r.text())};
    case 5: { auto id = DeviceId::unchecked(r.text()); auto ts = r.u64(); return HeartbeatMessage{std::move(id), ts}; }
    case 6: return ClipboardText{r.text()};
    case 7: return request::ClipboardPull{};
    default: return read_input(r);
  }
}

ControlResponse read_response(Reader& r) {
  const std::uint32_t index = r.index(kControlResponseCount);
  if (r.failed()) return {};
  switch (index) {
    case 0: return response::Ok{};
    case 1: {
      auto user_id = UserId::unchecked(r.text());
      auto access = r.text();
      auto refresh = r.text();
      return response::Authenticated{std::move(user_id), std::move(access), std::move(refresh)};
    }
    case 2: return response::DeviceRegistered{DeviceId::unchecked(r.text())};
    case 3: return response::SessionOpened{SessionId::unchecked(r.text())};
    case 4: return response::ClipboardText{r.optional_text()};
    default: { auto code = r.text(); auto message = r.text(); return response::Error{std::move(code), std::move(message)}; }
  }
}

VideoFrameMessage read_frame(Reader& r) {
  VideoFrameMessage f;
  f.sequence = r.u64();
  f.width = r.u32();
  f.height = r.u32();
  f.jpeg = r.jpeg();
  return f;
}

}  // namespace

std::size_t encoded_size(const ControlMessage& message) noexcept {
  return std::visit(
      [](const auto& envelope) { return 4 + text_size(envelope.message_id.as_str()) + 4 + payload_size(envelope.payload); },
      message);
}

std::expected<std::vector<std::uint8_t>, WireError> encode_control_message(const ControlMessage& message) {
  Writer w(encoded_size(message));
  w.u32(static_cast<std::uint32_t>(message.index()));
  std::visit(
      [&w](const auto& envelope) {
        w.text(envelope.message_id.as_str());
        w.index(envelope.kind);
        write(w, envelope.payload);
      },
      message);
  return std::move(w).take();
}

std::expected<ControlMessage, WireError> decode_control_message(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  const std::uint32_t index = r.index(kControlMessageCount);
  auto message_id = MessageId::unchecked(r.text());
  const auto kind = static_cast<ProtocolKind>(r.index(kProtocolKindCount));
  if (r.failed()) return std::unexpected(r.error());
  ControlMessage message;
  switch (index) {
    case 0: message = RequestEnvelope{std::move(message_id), kind, read_request(r)}; break;
    case 1: message = ResponseEnvelope{std::move(message_id), kind, read_response(r)}; break;
    default: message = VideoFrameEnvelope{std::move(message_id), kind, read_frame(r)}; break;
  }
  if (r.failed()) return std::unexpected(r.error());
  return message;
}

}  // namespace harborvale::protocol
