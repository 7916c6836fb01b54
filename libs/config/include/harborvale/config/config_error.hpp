#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace harborvale::config {

// The configuration library's failure. `detail` is the reader's or writer's
// description (Parse), the platform's file error (Io) or one of the fixed
// validation messages (Validation).
class ConfigError {
 public:
  enum class Kind { Parse, Io, Validation };

  static ConfigError parse(std::string detail) { return {Kind::Parse, std::move(detail)}; }
  static ConfigError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static ConfigError validation(std::string_view message) { return {Kind::Validation, std::string(message)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

  // "parse error: {}", "io error: {}" or "validation error: {}".
  std::string to_string() const;

  bool operator==(const ConfigError&) const = default;

 private:
  ConfigError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

inline std::ostream& operator<<(std::ostream& out, const ConfigError& error) {
  return out << error.to_string();
}

}  // namespace harborvale::config

template <>
struct fmt::formatter<harborvale::config::ConfigError> : fmt::formatter<std::string_view> {
  auto format(const harborvale::config::ConfigError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
