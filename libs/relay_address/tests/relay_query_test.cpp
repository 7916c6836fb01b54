/*
 * Tests parse_relay_query on raw query strings: accepted inputs with the RelayQuery each yields,
 * and rejected inputs with the exact error text. The last occurrence of a key wins, and unknown
 * keys, empty pairs and keys without '=' are skipped. remote_id must be a decimal uint64 with at
 * most one leading '+' and no percent-decoding. The role is checked before the ID, so only one
 * error is reported.
 */
#include <gtest/gtest.h>

#include "harborvale/relay_address/relay_query.hpp"

namespace harborvale::relay_address {
namespace {

TEST(ParseRelayQuery, AcceptsValidQueries) {
  struct Case {
    const char* query;
    RelayQuery expected;
  };
  // An invalid earlier remote_id does no harm once a later valid one replaces it, and leading
  // zeros are accepted. 18446744073709551615 is the uint64 maximum.
  const Case cases[] = {
      {"role=host&remote_id=123456789", {123456789, RelayRole::Host}},
      {"remote_id=5&role=client&role=host", {5, RelayRole::Host}},
      {"role=host&remote_id=x&remote_id=5", {5, RelayRole::Host}},
      {"role=client&remote_id=+42", {42, RelayRole::Client}},
      {"role=client&remote_id=0042", {42, RelayRole::Client}},
      {"role=client&remote_id=0", {0, RelayRole::Client}},
      {"role=host&remote_id=18446744073709551615", {18446744073709551615u, RelayRole::Host}},
      {"&&other=1&role=host&&remote_id=9&token", {9, RelayRole::Host}},
      // Credentials are taken literally, the last occurrence deciding.
      {"role=host&remote_id=9&node_secret=a-b_c", {9, RelayRole::Host, "a-b_c", std::nullopt}},
      {"role=client&remote_id=9&session=x&session=%41", {9, RelayRole::Client, std::nullopt, "%41"}},
      {"session&role=client&remote_id=9&node_secret=", {9, RelayRole::Client, "", ""}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_relay_query(c.query);
    ASSERT_TRUE(parsed.has_value()) << c.query << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.query;
  }
}

// When both fields are bad, the role error wins, as in "role=HOST&remote_id=x". Roles and keys are
// matched case-sensitively.
TEST(ParseRelayQuery, RejectsMissingOrInvalidFieldsRoleFirst) {
  const std::string bad_role = "missing or invalid role";
  const std::string bad_id = "missing or invalid remote_id";
  struct Case {
    const char* query;
    const std::string& error;
  };
  // "role=guest" fails because the last role decides. 18446744073709551616 is one past the uint64
  // maximum, so overflow is rejected rather than wrapped. "%34%32" fails because values are not
  // percent-decoded.
  const Case cases[] = {
      {"", bad_role},
      {"remote_id=5", bad_role},
      {"role=Host&remote_id=5", bad_role},
      {"role&remote_id=5", bad_role},
      {"role=&remote_id=5", bad_role},
      {"role=host&role=guest&remote_id=5", bad_role},
      {"role=HOST&remote_id=x", bad_role},
      {"role=client", bad_id},
      {"role=host&remote_id=5&remote_id=x", bad_id},
      {"role=host&remote_id=-1", bad_id},
      {"role=host&remote_id=+", bad_id},
      {"role=host&remote_id=", bad_id},
      {"role=host&remote_id", bad_id},
      {"role=host&remote_id=4 2", bad_id},
      {"role=host&remote_id=%34%32", bad_id},
      {"role=host&remote_id=++4", bad_id},
      {"role=host&remote_id=18446744073709551616", bad_id},
      {"role=host&Remote_id=5", bad_id},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_relay_query(c.query);
    ASSERT_FALSE(parsed.has_value()) << c.query;
    EXPECT_EQ(parsed.error(), c.error) << c.query;
  }
}

}  // namespace
}  // namespace harborvale::relay_address
