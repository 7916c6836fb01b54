/*
 * Encodes and decodes control messages in a fixed binary layout: little-endian integers, u32
 * indexes for enumerations and variant alternatives, u64-prefixed strings and byte arrays, a
 * presence byte for optionals, and records as their fields back to back. `item_of` sorts each C++
 * type into one layout kind, and the `fields` overloads give each record's members in wire order.
 * `size_of`, `put` and `get` all recurse through those same two sources, so changing one field
 * list changes sizing, encoding and decoding together. Encoding sizes the message first and
 * reserves that much before writing. Decoding runs a `Reader` whose first error sticks, and the
 * public decoder returns that error instead of the partly filled message.
 */
#include "harborvale/protocol/wire.hpp"

#include "harborvale/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace harborvale::protocol {

// The relay layout is our own, fixed to the byte, so no generic serializer
// fits it. Each record's fields are listed once, in wire order, and one size
// routine, one writer and one reader walk those lists.

WireError WireError::invalid_utf8(std::uint64_t valid_up_to, std::optional<std::uint8_t> invalid_length) noexcept {
  // Each factory sets only the fields that `to_string` reads for its kind.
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
      // With a length, the bytes at `valid_up_to_` form a bad sequence; without one, the input
      // ended inside a sequence. For example, invalid_utf8(3, 2) reads "invalid utf-8 sequence of
      // 2 bytes from index 3".
      if (invalid_length_) {
        return fmt::format("string is not valid utf8: invalid utf-8 sequence of {} bytes from index {}",
                           *invalid_length_, valid_up_to_);
      }
      return fmt::format("string is not valid utf8: incomplete utf-8 byte sequence from index {}", valid_up_to_);
    case Kind::InvalidOptionTag: return fmt::format("tag for enum is not valid, found {}", tag_);
    case Kind::InvalidVariantIndex:
      return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index_, bound_);
  }
  // Reached only for a `kind_` outside the listed enumerators.
  return {};
}

namespace {

// ---- the layout ----

template <class M, class... T>
concept OneOf = (std::same_as<std::remove_const_t<M>, T> || ...);

// `OneOf` strips const, so each `fields` overload serves both the const walks (`size_of`, `put`)
// and the mutable one (`get`).
template <class M>
concept Envelope = OneOf<M, RequestEnvelope, ResponseEnvelope, VideoFrameEnvelope>;

// The fields of every record and of every variant that carries data, in the
// order they stand on the wire.
auto fields(OneOf<input::MoveMouse> auto& m) { return std::tie(m.x, m.y); }
// Records whose single field has the same name share an overload. Tuple order is wire order, so
// reordering a tie changes the encoding.
auto fields(OneOf<input::MouseDown, input::MouseUp, input::Click, input::DoubleClick> auto& m) {
  return std::tie(m.button);
}
auto fields(OneOf<input::Scroll> auto& m) { return std::tie(m.delta_x, m.delta_y); }
auto fields(OneOf<input::KeyDown, input::KeyUp> auto& m) { return std::tie(m.key_code); }
auto fields(OneOf<input::TypeText> auto& m) { return std::tie(m.text); }
auto fields(OneOf<ScreenMetrics> auto& m) { return std::tie(m.width, m.height, m.scale_factor_percent); }
auto fields(OneOf<DeviceFingerprint> auto& m) {
  return std::tie(m.device_name, m.hostname, m.operating_system, m.architecture, m.memory_mb, m.cpu_model,
                  m.app_version, m.screen);
}
auto fields(OneOf<request::Login> auto& m) { return std::tie(m.email, m.password); }
auto fields(OneOf<request::RefreshToken> auto& m) { return std::tie(m.refresh_token); }
auto fields(OneOf<request::RegisterDevice> auto& m) { return std::tie(m.fingerprint); }
auto fields(OneOf<request::OpenSession> auto& m) { return std::tie(m.device_id); }
auto fields(OneOf<request::CloseSession> auto& m) { return std::tie(m.session_id); }
auto fields(OneOf<HeartbeatMessage> auto& m) { return std::tie(m.device_id, m.timestamp_unix_ms); }
auto fields(OneOf<ClipboardText> auto& m) { return std::tie(m.text); }
// These records yield an empty tuple, so on the wire they are nothing beyond their variant index.
auto fields(OneOf<request::ClipboardPull, response::Ok> auto&) { return std::tie(); }
auto fields(OneOf<response::Authenticated> auto& m) { return std::tie(m.user_id, m.access_token, m.refresh_token); }
auto fields(OneOf<response::DeviceRegistered> auto& m) { return std::tie(m.device_id); }
auto fields(OneOf<response::SessionOpened> auto& m) { return std::tie(m.session_id); }
auto fields(OneOf<response::ClipboardText> auto& m) { return std::tie(m.text); }
auto fields(OneOf<response::Error> auto& m) { return std::tie(m.code, m.message); }
auto fields(OneOf<VideoFrameMessage> auto& m) { return std::tie(m.sequence, m.width, m.height, m.jpeg); }
// An envelope is its message id, then its kind, then its payload, each laid out by its own type.
auto fields(Envelope auto& m) { return std::tie(m.message_id, m.kind, m.payload); }

// How one item is laid out.
enum class Item {
  Fixed,     // an integer, little-endian, at its own width
  Index,     // an enumeration value as its u32 index
  Text,      // u64 byte count, then UTF-8 bytes
  Optional,  // presence byte 0 or 1, then the value when 1
  Bytes,     // u64 byte count, then the bytes
  Variant,   // u32 index, then the alternative's own layout
  Record,    // its fields, back to back
};

template <class T> constexpr bool kIsIdentifier = false;
template <class Tag> constexpr bool kIsIdentifier<Identifier<Tag>> = true;
template <class T> constexpr bool kIsOptional = false;
template <class T> constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
consteval Item item_of() {
  // The order of tests matters. Integral types come first, and bool counts as one, taking one
  // byte. Identifiers share the Text layout with strings. Any type with a nested `variant` alias
  // is a tagged union, and everything else must have a `fields` overload.
  if constexpr (std::is_integral_v<T>) return Item::Fixed;
  else if constexpr (std::is_enum_v<T>) return Item::Index;
  else if constexpr (std::is_same_v<T, std::string> || kIsIdentifier<T>) return Item::Text;
  else if constexpr (kIsOptional<T>) return Item::Optional;
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return Item::Bytes;
  else if constexpr (requires { typename T::variant; }) return Item::Variant;
  else {
    static_assert(requires(const T& v) { fields(v); }, "a record needs its field list");
    return Item::Record;
  }
}

// The exclusive upper bound of each index, as reported by InvalidVariantIndex.
template <class T> constexpr std::uint32_t kBound = std::variant_size_v<typename T::variant>;
// Enumerations are indexes too, so their bounds come from the count constants rather than from a
// variant size.
template <> constexpr std::uint32_t kBound<ProtocolKind> = kProtocolKindCount;
template <> constexpr std::uint32_t kBound<OperatingSystem> = kOperatingSystemCount;
template <> constexpr std::uint32_t kBound<PlatformArchitecture> = kPlatformArchitectureCount;

// These pin each union's alternative count. Adding or removing one shifts the valid indexes, so
// the build stops until these are updated.
static_assert(kBound<ControlMessage> == 3);
static_assert(kBound<ControlRequest> == 9);
static_assert(kBound<ControlResponse> == 6);
static_assert(kBound<InputMessage> == 9);

// Caps the up-front reservation in `Reader::bytes` at 1 MiB.
constexpr std::size_t kMaxBytesReservation = 1'048'576;

std::string_view text_of(const std::string& s) noexcept { return s; }
template <class Tag>
std::string_view text_of(const Identifier<Tag>& id) noexcept { return id.as_str(); }

// ---- sizes ----

template <class T>
std::size_t size_of(const T& v) noexcept {
  // Mirrors `put` case by case, and the encoder reserves exactly this many bytes. An
  // `InputMessage` holding `MoveMouse{1, -1}` takes 4 (index) + 4 + 4 = 12 bytes. An absent
  // optional takes 1 byte, and optional text "x" takes 1 + 8 + 1 = 10.
  constexpr Item item = item_of<T>();
  if constexpr (item == Item::Fixed) {
    return sizeof(T);
  } else if constexpr (item == Item::Index) {
    return 4;
  } else if constexpr (item == Item::Text) {
    return 8 + text_of(v).size();
  } else if constexpr (item == Item::Optional) {
    return 1 + (v ? size_of(*v) : 0);
  } else if constexpr (item == Item::Bytes) {
    return 8 + v.size();
  } else if constexpr (item == Item::Variant) {
    return 4 + std::visit([](const auto& alternative) { return size_of(alternative); }, v);
  } else {
    return std::apply([](const auto&... f) { return (std::size_t{0} + ... + size_of(f)); }, fields(v));
  }
}

// ---- encoding ----

class Writer {
 public:
  // Reserving the precomputed size lets every write below append without reallocating.
  explicit Writer(std::size_t size) { out_.reserve(size); }

  template <class T>
  void fixed(T v) {
    using U = std::make_unsigned_t<T>;
    // Converting to the unsigned type first keeps the shifts defined for negatives. For example,
    // -1 as i32 becomes four 0xFF bytes, and 0x0102 as u16 becomes 02 01.
    std::array<std::uint8_t, sizeof(U)> b;
    for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<std::uint8_t>(static_cast<U>(v) >> (8 * i));
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void bytes(std::span<const std::uint8_t> data) {
    // The count is always eight bytes, whatever the width of size_t.
    fixed(std::uint64_t{data.size()});
    out_.insert(out_.end(), data.begin(), data.end());
  }
  // Text reuses the byte-array layout, and nothing here checks UTF-8 on the writing side.
  void text(std::string_view s) { bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }

  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

template <class T>
void put(Writer& w, const T& v) {
  constexpr Item item = item_of<T>();
  if constexpr (item == Item::Fixed) {
    w.fixed(v);
  } else if constexpr (item == Item::Index) {
    // An enumeration is written as its numeric value, which `get` checks against `kBound` when
    // reading it back.
    w.fixed(static_cast<std::uint32_t>(v));
  } else if constexpr (item == Item::Text) {
    w.text(text_of(v));
  } else if constexpr (item == Item::Optional) {
    w.fixed(static_cast<std::uint8_t>(v ? 1 : 0));
    if (v) put(w, *v);
  } else if constexpr (item == Item::Bytes) {
    w.bytes(v);
  } else if constexpr (item == Item::Variant) {
    // The alternative's position in the variant is its wire index, so reordering alternatives
    // changes the encoding.
    w.fixed(static_cast<std::uint32_t>(v.index()));
    std::visit([&w](const auto& alternative) { put(w, alternative); }, v);
  } else {
    std::apply([&w](const auto&... f) { (put(w, f), ...); }, fields(v));
  }
}

// ---- decoding ----

// Reads in layout order. The first fault sticks: later reads return zero
// values and do nothing, so callers test `failed()` before acting on an index.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) noexcept : in_(in) {}

  bool failed() const noexcept { return error_.has_value(); }
  const WireError& error() const noexcept { return *error_; }

  template <class T>
  T fixed() noexcept {
    using U = std::make_unsigned_t<T>;
    // After a fault, nothing is consumed and zero is returned, so `get` can keep recursing without
    // a check at each field.
    if (failed()) return 0;
    if (remaining() < sizeof(U)) {
      fail(WireError::truncated());
      return 0;
    }
    U v = 0;
    // Assembles little-endian: byte i supplies bits 8i through 8i+7.
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(in_[pos_ + i]) << (8 * i));
    pos_ += sizeof(U);
    return static_cast<T>(v);
  }

  // A variant index tested against its bound as soon as it is read.
  std::uint32_t index(std::uint32_t bound) noexcept {
    const auto i = fixed<std::uint32_t>();
    // The raw value is returned even when out of range, so callers test `failed()` before acting
    // on it.
    if (!failed() && i >= bound) fail(WireError::invalid_variant_index(i, bound));
    return i;
  }

  // The presence byte of an optional value.
  bool present() noexcept {
    const auto tag = fixed<std::uint8_t>();
    // Only 0 and 1 are accepted. A tag of 2 records InvalidOptionTag and reads as absent.
    if (!failed() && tag > 1) fail(WireError::invalid_option_tag(tag));
    return !failed() && tag == 1;
  }

  std::string text() {
    const auto n = fixed<std::uint64_t>();
    if (failed()) return {};
    // The count is checked against the remaining bytes before any view is made, so an oversized
    // count gives LengthPastEnd.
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

  // A forged count cannot make us reserve more than kMaxBytesReservation
  // before the bytes are really there.
  std::vector<std::uint8_t> bytes() {
    const auto n = fixed<std::uint64_t>();
    if (failed()) return {};
    std::vector<std::uint8_t> out;
    // A count of 2^40 with 10 bytes left reserves 1 MiB, copies the 10, then fails as Truncated.
    // Unlike `text`, a short byte array reports Truncated rather than LengthPastEnd.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxBytesReservation)));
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
    // Keeps the first error; faults that follow from it are dropped.
    if (!error_) error_ = e;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::optional<WireError> error_;
};

// Declared ahead because `get_alternative` and `get` call each other.
template <class T>
void get(Reader& r, T& v);

// Makes alternative `index` of `v` and reads its fields.
template <class T, std::size_t... I>
void get_alternative(Reader& r, T& v, std::uint32_t index, std::index_sequence<I...>) {
  (void)((index == I && (get(r, v.template emplace<I>()), true)) || ...);
}

template <class T>
void get(Reader& r, T& v) {
  constexpr Item item = item_of<T>();
  if constexpr (item == Item::Fixed) {
    v = r.fixed<T>();
  } else if constexpr (item == Item::Index) {
    v = static_cast<T>(r.index(kBound<T>));
  } else if constexpr (item == Item::Text) {
    if constexpr (kIsIdentifier<T>) {
      // Identifiers are built from the decoded string through `unchecked`.
      v = T::unchecked(r.text());
    } else {
      v = r.text();
    }
  } else if constexpr (item == Item::Optional) {
    if (r.present()) get(r, v.emplace());
  } else if constexpr (item == Item::Bytes) {
    v = r.bytes();
  } else if constexpr (item == Item::Variant) {
    const std::uint32_t index = r.index(kBound<T>);
    // Returning here matters: after a bad index the variant keeps whatever alternative it already
    // held.
    if (r.failed()) return;
    get_alternative(r, v, index, std::make_index_sequence<kBound<T>>{});
  } else {
    std::apply([&r](auto&... f) { (get(r, f), ...); }, fields(v));
  }
}

}  // namespace

// Always equals the length of the encoded bytes, since both walk the same field lists.
std::size_t encoded_size(const ControlMessage& message) noexcept { return size_of(message); }

std::expected<std::vector<std::uint8_t>, WireError> encode_control_message(const ControlMessage& message) {
  Writer w(size_of(message));
  put(w, message);
  return std::move(w).take();
}

std::expected<ControlMessage, WireError> decode_control_message(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  ControlMessage message;
  get(r, message);
  // Any failed read discards the whole message, so callers never see decoded fields mixed with
  // zero values.
  if (r.failed()) return std::unexpected(r.error());
  return message;
}

}  // namespace harborvale::protocol
