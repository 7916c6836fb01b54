#pragma once

// Every per-address limit of the server (password guesses and places, body
// budget, connections, parked hosts, creations) counts a client under one key,
// made here, so that no limit is looser than another for the same client.

#include <string>
#include <string_view>

namespace harborvale::addresses {

// The key an address counts under: an IPv4 address as it is (an IPv4-mapped
// IPv6 address as IPv4), an IPv6 address by its first 64 bits, which one host
// commonly holds whole ("2001:0db8:0001:0002::/64"). Text that is neither is
// kept as it is.
std::string client_address_key(std::string_view address);

}  // namespace harborvale::addresses
