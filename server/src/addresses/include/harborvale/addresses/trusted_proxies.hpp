#pragma once

// Proxies whose word on a client's address is taken. Behind a reverse proxy
// every connection comes from the proxy; the proxy names the client it
// serves in a header, and only a proxy the operator named may do so, since
// anyone else could name any address and so escape every per-address limit.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace harborvale::addresses {

// The header a trusted proxy names its client in (the README's nginx site
// sets it to the client's address).
inline constexpr std::string_view kClientAddressHeader = "X-Real-IP";

class TrustedProxies {
 public:
  // Trusts nobody.
  TrustedProxies() = default;

  // Reads IP addresses separated by commas, blanks around each allowed; a
  // blank text names none. Error: "invalid HARBORVALE_TRUSTED_PROXIES: "{item}"
  // is not an IP address".
  static std::expected<TrustedProxies, std::string> parse(std::string_view list);

  bool empty() const noexcept { return addresses_.empty(); }
  // Whether the connection's peer ("127.0.0.1", "::ffff:127.0.0.1", "::1")
  // is one of them.
  bool trusts(std::string_view peer_address) const;

  // The key (client_address_key) a request from `peer_address` counts under.
  // `named` holds every value of kClientAddressHeader the request carries; a
  // trusted peer's client is the address named when exactly one value parses
  // as one, and the peer itself otherwise, as is every untrusted peer.
  std::string client_key(std::string_view peer_address, const std::vector<std::string_view>& named) const;
  // The same, read from a parsed head: any fields type with equal_range,
  // as the HTTP half's requests and the relay's opening requests have.
  template <class Fields>
  std::string client_key_of(std::string_view peer_address, const Fields& head) const {
    std::vector<std::string_view> named;
    const auto [first, last] = head.equal_range(kClientAddressHeader);
    for (auto field = first; field != last; ++field) named.push_back(field->value());
    return client_key(peer_address, named);
  }

 private:
  // IPv4 addresses as IPv4-mapped IPv6, so that either form of one matches.
  using Bytes = std::array<unsigned char, 16>;
  std::vector<Bytes> addresses_;
};

}  // namespace harborvale::addresses
