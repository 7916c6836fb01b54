#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <string>

namespace harborvale::json {

// A reading failure: the fault's text and the 1-based line and column at
// which the reader stood when it found it (columns count bytes).
class Error {
 public:
  Error(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

  // "missing field `email` at line 1 column 20"
  std::string to_string() const { return fmt::format("{} at line {} column {}", message_, line_, column_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace harborvale::json

template <>
struct fmt::formatter<harborvale::json::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const harborvale::json::Error& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
