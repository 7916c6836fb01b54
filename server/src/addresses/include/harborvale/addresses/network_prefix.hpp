#pragma once

// The wider network a client address belongs to, for limits that a few
// neighbouring addresses must not multiply: one holder of addresses commonly
// has a whole IPv4 /24 or IPv6 /48.

#include <string>
#include <string_view>

namespace harborvale::addresses {

// The network of a client address key (client_address_key): an IPv4 address's
// /24 ("192.0.2.0/24"), an IPv6 /64's /48 ("2001:0db8:0001::/48"). Any other
// key is its own network.
std::string network_prefix_key(std::string_view client_key);

}  // namespace harborvale::addresses
