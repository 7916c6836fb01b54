#pragma once

// The relay wire format: one ControlMessage per WebSocket binary message,
// fixed-width little-endian fields, texts and byte strings prefixed by a u64
// byte count, variant indices as u32. No header, version or checksum.

#include "harborvale/protocol/messages.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace harborvale::protocol {

class WireError {
 public:
  enum class Kind { Truncated, LengthPastEnd, InvalidUtf8, InvalidOptionTag, InvalidVariantIndex };

  static WireError truncated() noexcept { return WireError(Kind::Truncated); }
  static WireError length_past_end() noexcept { return WireError(Kind::LengthPastEnd); }
  // `valid_up_to` bytes of the text are valid; `invalid_length` is the length
  // of the maximal invalid subpart there, or nullopt when the text ends inside
  // an incomplete sequence.
  static WireError invalid_utf8(std::uint64_t valid_up_to, std::optional<std::uint8_t> invalid_length) noexcept;
  static WireError invalid_option_tag(std::uint8_t tag) noexcept;
  static WireError invalid_variant_index(std::uint32_t index, std::uint32_t bound) noexcept;

  Kind kind() const noexcept { return kind_; }
  std::uint64_t utf8_valid_up_to() const noexcept { return valid_up_to_; }
  std::optional<std::uint8_t> utf8_invalid_length() const noexcept { return invalid_length_; }
  std::uint8_t option_tag() const noexcept { return tag_; }
  std::uint32_t variant_index() const noexcept { return index_; }
  std::uint32_t variant_bound() const noexcept { return bound_; }

  // "io error: unexpected end of file", "invalid value: integer `3`, expected
  // variant index 0 <= i < 3", ...
  std::string to_string() const;

  friend bool operator==(const WireError&, const WireError&) = default;

 private:
  explicit WireError(Kind kind) noexcept : kind_(kind) {}

  Kind kind_;
  std::uint64_t valid_up_to_ = 0;
  std::optional<std::uint8_t> invalid_length_;
  std::uint8_t tag_ = 0;
  std::uint32_t index_ = 0;
  std::uint32_t bound_ = 0;
};

// The exact number of bytes `encode_control_message` produces for `message`.
std::size_t encoded_size(const ControlMessage& message) noexcept;

// Encodes into one buffer allocated once at its final size. No value makes it
// fail; the error result is there for the caller's error path.
std::expected<std::vector<std::uint8_t>, WireError> encode_control_message(const ControlMessage& message);

// Decodes the message that starts at the first byte; bytes after its end are
// ignored. Stops at the first problem and returns no partial message. A
// declared length is believed only as far as bytes are present, and at most
// 1 MiB is reserved for a JPEG before its bytes have been read.
std::expected<ControlMessage, WireError> decode_control_message(std::span<const std::uint8_t> bytes);

}  // namespace harborvale::protocol

template <>
struct fmt::formatter<harborvale::protocol::WireError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const harborvale::protocol::WireError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
