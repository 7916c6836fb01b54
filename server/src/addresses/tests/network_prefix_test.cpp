/*
 * Checks the wider keys built from client_address_key's output, which is how callers reach them.
 */
#include <gtest/gtest.h>

#include "harborvale/addresses/client_address.hpp"
#include "harborvale/addresses/customer_key.hpp"
#include "harborvale/addresses/network_prefix.hpp"

namespace harborvale::addresses {
namespace {

// A mapped address reaches network_prefix_key already as dotted IPv4, so it widens to a /24 like
// plain IPv4; ::1 widens to the all-zero /48.
TEST(NetworkPrefixKey, Ipv4ByItsSlash24AndIpv6ByItsSlash48) {
  const struct {
    const char* address;
    const char* prefix;
  } cases[] = {
      {"192.0.2.7", "192.0.2.0/24"},
      {"192.0.2.255", "192.0.2.0/24"},
      {"127.0.1.3", "127.0.1.0/24"},
      {"::ffff:127.0.0.3", "127.0.0.0/24"},
      {"::1", "0000:0000:0000::/48"},
      {"2001:db8:1:2:3:4:5:6", "2001:0db8:0001::/48"},
      {"2001:db8:1:ffff::1", "2001:0db8:0001::/48"},
      {"2001:db8:2::1", "2001:0db8:0002::/48"},
      {"", ""},
      {"not:an address", "not:an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(network_prefix_key(client_address_key(c.address)), c.prefix) << c.address;
}

// Unlike network_prefix_key, IPv4 keys stay whole here, while /64s of one /48 share a customer;
// empty and unparseable keys pass through unchanged.
TEST(CustomerKey, Ipv6BySlash48AndIpv4ByItself) {
  const struct {
    const char* address;
    const char* customer;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:127.0.0.3", "127.0.0.3"},
      {"::1", "0000:0000:0000::/48"},
      {"2001:db8:1:2:3:4:5:6", "2001:0db8:0001::/48"},
      {"2001:db8:1:ff00::9", "2001:0db8:0001::/48"},
      {"2001:db8:2::1", "2001:0db8:0002::/48"},
      {"", ""},
      {"not:an address", "not:an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(customer_key(client_address_key(c.address)), c.customer) << c.address;
}

}  // namespace
}  // namespace harborvale::addresses
