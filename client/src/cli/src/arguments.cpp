/*
 * Turns positional arguments into unsigned 64-bit numbers, with the error texts that end a
 * command.
 */
#include "arguments.hpp"

#include <harborvale/base/text.hpp>
#include <harborvale/cli/cli.hpp>

#include <fmt/format.h>

namespace harborvale::cli {

std::expected<std::uint64_t, std::string> required_arg(std::optional<std::string_view> arg, std::string_view name) {
  if (!arg) return std::unexpected(fmt::format("missing <{}>", name));
  const auto value = base::parse_u64(*arg);
  if (!value) return std::unexpected(fmt::format("invalid {}: expected u64", name));
  return *value;
}

std::expected<std::uint64_t, std::string> Arguments::number(std::string_view name) {
  // The argument is consumed even when it is not a number, so a later read sees the argument after
  // it.
  return required_arg(next(), name);
}

}  // namespace harborvale::cli
