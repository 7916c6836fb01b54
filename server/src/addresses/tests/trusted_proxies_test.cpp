/*
 * Checks that TrustedProxies::parse accepts only comma-separated single addresses, and that
 * client_key takes a forwarded address only from a listed peer.
 */
#include <gtest/gtest.h>

#include "harborvale/addresses/trusted_proxies.hpp"

namespace harborvale::addresses {
namespace {

// Ranges, hostnames, brackets, space-joined pairs and empty items each refuse the whole list. The
// error names the trimmed offending item.
TEST(TrustedProxies, ReadsAListOfAddressesAndRefusesAnythingElse) {
  const struct {
    const char* list;
    const char* error;  // empty when the list is good
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"127.0.0.1", ""},
      {" 127.0.0.1 , ::1,2001:db8::7 ", ""},
      {"::ffff:10.0.0.1", ""},
      {"localhost", R"(invalid HARBORVALE_TRUSTED_PROXIES: "localhost" is not an IP address)"},
      {"127.0.0.1,", R"(invalid HARBORVALE_TRUSTED_PROXIES: "" is not an IP address)"},
      {"127.0.0.1,,::1", R"(invalid HARBORVALE_TRUSTED_PROXIES: "" is not an IP address)"},
      {"10.0.0.0/8", R"(invalid HARBORVALE_TRUSTED_PROXIES: "10.0.0.0/8" is not an IP address)"},
      {"127.0.0.1 ::1", R"(invalid HARBORVALE_TRUSTED_PROXIES: "127.0.0.1 ::1" is not an IP address)"},
      {"[::1]", R"(invalid HARBORVALE_TRUSTED_PROXIES: "[::1]" is not an IP address)"},
  };
  for (const auto& c : cases) {
    const auto proxies = TrustedProxies::parse(c.list);
    if (*c.error == '\0') {
      EXPECT_TRUE(proxies.has_value()) << c.list << ": " << proxies.error();
    } else {
      // ASSERT ends the test here, so error() is never read from an expected that holds a value.
      ASSERT_FALSE(proxies.has_value()) << c.list;
      EXPECT_EQ(proxies.error(), c.error) << c.list;
    }
  }
  // Whitespace alone parses to an empty list rather than an error.
  EXPECT_TRUE(TrustedProxies::parse(" ")->empty());
}

// Both spellings of the IPv4 proxy match, and a padded name is trimmed. A listed peer's list of
// several addresses, or its scoped address, falls back to the peer's own key.
TEST(TrustedProxies, OnlyATrustedPeerNamesItsClientAndABadNameCountsAsThePeer) {
  const auto proxies = TrustedProxies::parse("127.0.0.1,::1").value();
  const struct {
    const char* peer;
    std::vector<std::string_view> named;
    const char* key;
  } cases[] = {
      {"127.0.0.1", {"192.0.2.7"}, "192.0.2.7"},
      {"::ffff:127.0.0.1", {" 192.0.2.7 "}, "192.0.2.7"},
      {"::1", {"2001:db8:1:2::9"}, "2001:0db8:0001:0002::/64"},
      {"127.0.0.1", {"::ffff:192.0.2.7"}, "192.0.2.7"},
      // Missing, repeated or unreadable: the proxy's own address.
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"192.0.2.7", "192.0.2.8"}, "127.0.0.1"},
      {"127.0.0.1", {"192.0.2.7, 192.0.2.8"}, "127.0.0.1"},
      {"127.0.0.1", {"unknown"}, "127.0.0.1"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      {"::1", {"fe80::1%eth0"}, "0000:0000:0000:0000::/64"},
      // Anyone else's word is not taken.
      {"127.0.0.2", {"192.0.2.7"}, "127.0.0.2"},
      {"2001:db8::1", {"192.0.2.7"}, "2001:0db8:0000:0000::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxies.client_key(c.peer, c.named), c.key) << c.peer;
  // A default list trusts nobody, so even a loopback peer's name is ignored.
  EXPECT_EQ(TrustedProxies().client_key("127.0.0.1", {"192.0.2.7"}), "127.0.0.1");
}

}  // namespace
}  // namespace harborvale::addresses
