#include "harborvale/base/bind_address.hpp"

#include <algorithm>

#include "harborvale/base/text.hpp"

namespace harborvale::base {

std::expected<BindAddress, std::string> parse_bind_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("invalid socket address"));
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::unexpected(std::string("invalid socket address"));
  // Digits only: parse_u64 would also take a leading '+'.
  const bool digits = !port.empty() && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  const auto number = digits ? parse_u64(port) : std::nullopt;
  if (!number || *number > 65535) return std::unexpected(std::string("invalid port value"));
  return BindAddress{std::string(host), static_cast<std::uint16_t>(*number)};
}

}  // namespace harborvale::base
