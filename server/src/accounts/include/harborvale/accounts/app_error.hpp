#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace harborvale::accounts {

// The account layer's error. Its display text is what the HTTP API sends as
// the error message, so the texts never change.
class AppError {
 public:
  enum class Kind : std::uint8_t {
    InvalidInput,        // "invalid input: {detail}"
    UserAlreadyExists,   // "user already exists"
    UserNotFound,        // "user not found"
    DeviceNotFound,      // "device not found"
    SessionNotFound,     // "session not found"
    Unauthorized,        // "unauthorized"
    SessionExpired,      // "session expired"
    StorageUnavailable,  // "storage unavailable"
    LimitReached,        // its detail alone, e.g. "too many devices"
  };

  // For every kind but InvalidInput and LimitReached, which carry their detail.
  AppError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor): errors convert like enum values
  static AppError invalid_input(std::string_view detail) { return AppError(Kind::InvalidInput, detail); }
  // What an account may hold no more of.
  static AppError limit_reached(std::string_view detail) { return AppError(Kind::LimitReached, detail); }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::string to_string() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind kind, std::string_view detail) : kind_(kind), detail_(detail) {}
  Kind kind_;
  std::string detail_;
};

template <typename T>
using AppResult = std::expected<T, AppError>;

inline std::ostream& operator<<(std::ostream& out, const AppError& error) { return out << error.to_string(); }

}  // namespace harborvale::accounts

template <>
struct fmt::formatter<harborvale::accounts::AppError> : fmt::formatter<std::string_view> {
  auto format(const harborvale::accounts::AppError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
