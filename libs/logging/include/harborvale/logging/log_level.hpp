/*
 * Declares the log levels from Debug to Error, so their underlying values rise in that order, and
 * makes them printable by name through both ostream and fmt via to_string.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

namespace harborvale::logging {

enum class LogLevel : std::uint8_t { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view to_string(LogLevel level) noexcept;

inline std::ostream& operator<<(std::ostream& out, LogLevel level) { return out << to_string(level); }

}  // namespace harborvale::logging

template <>
struct fmt::formatter<harborvale::logging::LogLevel> : fmt::formatter<std::string_view> {
  // Delegating to the string_view formatter lets width and alignment specs apply to the level
  // name.
  auto format(harborvale::logging::LogLevel level, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(harborvale::logging::to_string(level), ctx);
  }
};
