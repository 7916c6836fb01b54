#pragma once

// ProtocolError: what the protocol constructors refuse. Each kind carries one
// fixed text that lives in the program image, so an error is cheap to copy
// and never owns memory.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace harborvale::protocol {

class ProtocolError {
 public:
  enum class Kind { InvalidIdentifier, InvalidPayload, UnsupportedPlatform };

  // `payload` must outlive every copy of the error (a string literal).
  static constexpr ProtocolError invalid_identifier(std::string_view type_name) noexcept {
    return {Kind::InvalidIdentifier, type_name};
  }
  static constexpr ProtocolError invalid_payload(std::string_view item) noexcept {
    return {Kind::InvalidPayload, item};
  }
  static constexpr ProtocolError unsupported_platform(std::string_view what) noexcept {
    return {Kind::UnsupportedPlatform, what};
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::string_view payload() const noexcept { return payload_; }

  // "invalid identifier: DeviceId", "invalid payload: cpu model", ...
  std::string to_string() const;

  friend constexpr bool operator==(const ProtocolError& a, const ProtocolError& b) noexcept {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  constexpr ProtocolError(Kind kind, std::string_view payload) noexcept : kind_(kind), payload_(payload) {}

  Kind kind_;
  std::string_view payload_;
};

// InvalidPayload("app version"): the kind's name and the quoted payload.
std::string debug_string(const ProtocolError& error);

}  // namespace harborvale::protocol

template <>
struct fmt::formatter<harborvale::protocol::ProtocolError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const harborvale::protocol::ProtocolError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
