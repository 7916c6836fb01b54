// What a node builds, the relay reads back: every built address's query parses
// to the role, remote ID and credential it was built from.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "harborvale/relay_address/relay_query.hpp"
#include "harborvale/relay_address/relay_url.hpp"

namespace harborvale::relay_address {
namespace {

// Returns everything after the first '?'. Without a '?', npos + 1 wraps to 0 and the whole string
// is returned.
std::string query_of(const std::string& url) { return url.substr(url.find('?') + 1); }

// Checks the round trip: parsing a built query yields the RelayQuery it came from, and formatting
// the parsed query reproduces the built text exactly.
TEST(RelayAddress, BuiltQueriesParseBackToWhatWasBuilt) {
  constexpr auto kMaxId = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string built;
    RelayQuery expected;
  };
  // The cases cover both roles, IDs 0 and the uint64 maximum, an IPv6 https server, configured and
  // empty configured relays, and each credential alone.
  const Case cases[] = {
      {host_relay_url("http://127.0.0.1:7878", std::nullopt, 123456789), {123456789, RelayRole::Host}},
      {viewer_relay_url("https://[::1]:8443/api", std::nullopt, 987654321), {987654321, RelayRole::Client}},
      {host_relay_url(kBuiltInApiEndpoint, "ws://127.0.0.1:9000/v1/relay", 0), {0, RelayRole::Host}},
      {viewer_relay_url("http://x", "", kMaxId), {kMaxId, RelayRole::Client}},
      {relay_target({42, RelayRole::Host, "n", std::nullopt}), {42, RelayRole::Host, "n", std::nullopt}},
      {relay_target({7, RelayRole::Client, std::nullopt, "t"}), {7, RelayRole::Client, std::nullopt, "t"}},
      {relay_target({7, RelayRole::Client}), {7, RelayRole::Client}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_relay_query(query_of(c.built));
    ASSERT_TRUE(parsed.has_value()) << c.built << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.built;
    EXPECT_EQ(format_relay_query(*parsed), query_of(c.built)) << c.built;
  }
  // Pins the field order: role, then remote_id, then node_secret.
  EXPECT_EQ(relay_target({42, RelayRole::Host, "n", std::nullopt}), "/v1/relay?role=host&remote_id=42&node_secret=n");
}

}  // namespace
}  // namespace harborvale::relay_address
