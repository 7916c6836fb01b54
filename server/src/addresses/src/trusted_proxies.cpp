/*
 * Reads a comma-separated list of proxy addresses and uses it per connection to pick the address a
 * client is counted under. Addresses are compared as 16 bytes, with IPv4 held in mapped form, so
 * an IPv4 proxy matches in either spelling. client_key believes a single forwarded address only
 * from a listed peer and otherwise keys the peer itself.
 */
#include "harborvale/addresses/trusted_proxies.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "harborvale/addresses/client_address.hpp"
#include "harborvale/base/text.hpp"

namespace harborvale::addresses {
namespace {

using Bytes = std::array<unsigned char, 16>;

// IPv6 is tried first, then IPv4 written after the ::ffff prefix, so both spellings of one IPv4
// address give equal arrays.
std::optional<Bytes> address_bytes(std::string_view text) {
  const std::string copy(text);
  Bytes bytes{};
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return bytes;
  bytes[10] = bytes[11] = 0xff;
  if (inet_pton(AF_INET, copy.c_str(), bytes.data() + 12) == 1) return bytes;
  return std::nullopt;
}

// The address as the socket layer writes it, so that "::FFFF:192.0.2.1" and
// "192.0.2.1" give one key.
std::string address_text(const Bytes& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  constexpr Bytes kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.begin() + 12, bytes.begin())) {
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

}  // namespace

std::expected<TrustedProxies, std::string> TrustedProxies::parse(std::string_view list) {
  TrustedProxies proxies;
  // Blank text is an empty list, which trusts no peer.
  if (base::is_blank(list)) return proxies;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    // With no comma left, comma - start is huge and substr takes the rest; an empty item, as after
    // a trailing comma, fails to parse and refuses the whole list.
    const std::string_view item = base::trim(list.substr(start, comma - start));
    const auto bytes = address_bytes(item);
    if (!bytes) return std::unexpected(fmt::format("invalid HARBORVALE_TRUSTED_PROXIES: \"{}\" is not an IP address", item));
    proxies.addresses_.push_back(*bytes);
    if (comma == std::string_view::npos) return proxies;
    start = comma + 1;
  }
}

bool TrustedProxies::trusts(std::string_view peer_address) const {
  if (addresses_.empty()) return false;
  const auto bytes = address_bytes(peer_address);
  return bytes && std::find(addresses_.begin(), addresses_.end(), *bytes) != addresses_.end();
}

std::string TrustedProxies::client_key(std::string_view peer_address,
                                       const std::vector<std::string_view>& named) const {
  // A missing, repeated or unreadable name falls back to the peer's own key.
  if (named.size() == 1 && trusts(peer_address)) {
    // Re-rendering lets a mapped IPv4 name key as plain IPv4.
    if (const auto client = address_bytes(base::trim(named.front()))) return client_address_key(address_text(*client));
  }
  return client_address_key(peer_address);
}

}  // namespace harborvale::addresses
