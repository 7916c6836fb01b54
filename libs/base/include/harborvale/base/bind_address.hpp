#pragma once

// The "host:port" text a listener is bound to, as both halves of the server
// take it from their settings.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace harborvale::base {

struct BindAddress {
  std::string host;  // a name or an address, IPv6 without its brackets
  std::uint16_t port = 0;

  friend bool operator==(const BindAddress&, const BindAddress&) = default;
};

// Splits at the last ':'. The host must not be empty ("[v6]" loses its
// brackets); the port is 0 to 65535 in plain decimal digits, 0 asking the
// system for a free port. Errors: "invalid socket address" (no ':', no host)
// and "invalid port value".
std::expected<BindAddress, std::string> parse_bind_address(std::string_view text);

}  // namespace harborvale::base
