#include "harborvale/addresses/customer_key.hpp"

#include "harborvale/addresses/network_prefix.hpp"

namespace harborvale::addresses {

std::string customer_key(std::string_view client_key) {
  // Only a /64 key widens; network_prefix_key would also widen IPv4 to its /24.
  if (!client_key.ends_with("::/64")) return std::string(client_key);
  return network_prefix_key(client_key);
}

}  // namespace harborvale::addresses
