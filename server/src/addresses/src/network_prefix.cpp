/*
 * Widens a client key to its network, IPv4 to its /24 and a /64 key to its /48, and returns any
 * other key as given.
 */
#include "harborvale/addresses/network_prefix.hpp"

#include <arpa/inet.h>

#include <array>
#include <fmt/format.h>

namespace harborvale::addresses {

std::string network_prefix_key(std::string_view client_key) {
  const std::string text(client_key);
  std::array<unsigned char, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return fmt::format("{}.{}.{}.0/24", v4[0], v4[1], v4[2]);
  // A /64 key is written "xxxx:xxxx:xxxx:xxxx::/64"; its first three groups are the /48.
  constexpr std::string_view kSlash64 = "::/64";
  constexpr std::size_t kGroups48 = 14;
  // 14 characters of three groups, then ':' and a fourth group (5), then "::/64" (5), is 24;
  // "2001:0db8:0001:0002::/64" keeps "2001:0db8:0001".
  if (client_key.size() == kGroups48 + 5 + kSlash64.size() && client_key.ends_with(kSlash64)) {
    return fmt::format("{}::/48", client_key.substr(0, kGroups48));
  }
  return text;
}

}  // namespace harborvale::addresses
