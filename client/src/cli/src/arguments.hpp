#pragma once

// The positional arguments after the command word, read one at a time.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harborvale::cli {

class Arguments {
 public:
  explicit Arguments(std::span<const std::string> rest) : rest_(rest) {}

  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    std::string_view arg = rest_.front();
    rest_ = rest_.subspan(1);
    return arg;
  }

  // A text argument, unchanged; `missing` is the fixed text for its absence.
  std::expected<std::string, std::string> text(std::string_view missing) {
    auto arg = next();
    if (!arg) return std::unexpected(std::string(missing));
    return std::string(*arg);
  }

  std::expected<std::uint64_t, std::string> number(std::string_view name);

 private:
  std::span<const std::string> rest_;
};

}  // namespace harborvale::cli
