#pragma once

// The second tier of every limit a stranger can multiply by addresses. One
// IPv6 customer is commonly given a /56 or a /48, hundreds or thousands of
// /64s, so a per-/64 limit alone lets one customer count as hundreds of
// clients. Each such limit therefore also holds per customer, at a few times
// its per-address allowance. IPv4 stays per address: a carrier's NAT pool
// shares a /24 honestly.

#include <cstddef>
#include <string>
#include <string_view>

namespace harborvale::addresses {

// How many addresses' allowance one customer key gets, for every limit that
// has this tier: one /48 counts as this many /64s.
inline constexpr std::size_t kCustomerShareOfAddresses = 4;

// The customer a client address key (client_address_key) belongs to: an
// IPv6 /64's /48 ("2001:0db8:0001::/48"); an IPv4 address, or any other key,
// is its own customer.
std::string customer_key(std::string_view client_key);

// A per-address allowance scaled to a customer's.
constexpr std::size_t customer_allowance(std::size_t per_address) {
  return per_address * kCustomerShareOfAddresses;
}

}  // namespace harborvale::addresses
