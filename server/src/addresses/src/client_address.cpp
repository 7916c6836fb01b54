/*
 * Reduces a peer's address text to the key its client is counted under. Text without a colon comes
 * back as it is. Mapped IPv6 becomes dotted IPv4, and other IPv6 becomes its zero-padded /64.
 */
#include "harborvale/addresses/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace harborvale::addresses {

std::string client_address_key(std::string_view address) {
  std::array<unsigned char, 16> bytes{};
  // A link-local peer's text names its interface ("fe80::1%lo"); the
  // address is the same client whatever the scope.
  if (address.find(':') != std::string_view::npos) address = address.substr(0, address.find('%'));
  const std::string text(address);
  if (address.find(':') == std::string_view::npos || inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return text;
  constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    return fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  // Only the first eight bytes count, so "2001:DB8:1:2::abcd" gives "2001:0db8:0001:0002::/64".
  return fmt::format("{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}::/64", bytes[0], bytes[1], bytes[2], bytes[3],
                     bytes[4], bytes[5], bytes[6], bytes[7]);
}

}  // namespace harborvale::addresses
