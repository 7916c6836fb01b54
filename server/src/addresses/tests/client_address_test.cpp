/*
 * Checks client_address_key against a table of inputs, printing the input with any mismatch.
 */
#include <gtest/gtest.h>

#include "harborvale/addresses/client_address.hpp"

namespace harborvale::addresses {
namespace {

// Spellings of one /64 (case, zero compression, later groups) share a key, a different fourth
// group gives another, and unparseable text comes back unchanged.
TEST(ClientAddressKey, Ipv4AsItIsAnIpv6NetworkByItsSlash64) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.2", "127.0.0.2"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:127.0.0.3", "127.0.0.3"},
      {"::1", "0000:0000:0000:0000::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:0db8:0001:0002::/64"},
      {"2001:db8:1:2:ffff::1", "2001:0db8:0001:0002::/64"},
      {"2001:DB8:1:2::abcd", "2001:0db8:0001:0002::/64"},
      {"2001:db8:1:3::1", "2001:0db8:0001:0003::/64"},
      // A link-local peer is one client whatever interface names it.
      {"fe80::1%lo", "fe80:0000:0000:0000::/64"},
      {"fe80::2%eth0", "fe80:0000:0000:0000::/64"},
      {"fe80::1", "fe80:0000:0000:0000::/64"},
      {"", ""},
      {"not:an address", "not:an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_address_key(c.address), c.key) << c.address;
}

}  // namespace
}  // namespace harborvale::addresses
