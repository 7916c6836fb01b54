#include <gtest/gtest.h>

#include <string>

#include "harborvale/server_api/creation_limits.hpp"
#include "harborvale/test_support/manual_clock.hpp"

namespace harborvale::server_api {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using test_support::ManualClock;

// One creation as the routes make it: asked for, then counted once made.
std::optional<seconds> take(CreationLimiter& limiter, std::string_view address) {
  if (auto wait = limiter.wait_for(address)) return wait;
  limiter.count(address);
  return std::nullopt;
}

TEST(CreationLimiter, AnAddressItsNetworkAndEveryoneEachHaveTheirOwnAllowance) {
  ManualClock clock;
  CreationLimiter limiter({2, 3, 5}, clock.source());
  EXPECT_EQ(take(limiter, "10.0.0.1"), std::nullopt);
  EXPECT_EQ(take(limiter, "10.0.0.1"), std::nullopt);
  EXPECT_EQ(take(limiter, "10.0.0.1"), seconds(30));
  // A neighbour in the same /24 has its own slots but shares the network's.
  EXPECT_EQ(take(limiter, "10.0.0.2"), std::nullopt);
  EXPECT_EQ(take(limiter, "10.0.0.2"), seconds(20));
  EXPECT_EQ(take(limiter, "10.0.0.3"), seconds(20));
  // Another network goes on until the total is spent; a refusal takes nothing.
  EXPECT_EQ(take(limiter, "10.0.1.1"), std::nullopt);
  EXPECT_EQ(take(limiter, "10.0.2.1"), std::nullopt);
  EXPECT_EQ(take(limiter, "10.0.3.1"), seconds(12));
  clock.advance(12s);
  EXPECT_EQ(take(limiter, "10.0.3.1"), std::nullopt);

  // IPv6 /64s of one /48 share its allowance.
  clock.advance(1min);
  EXPECT_EQ(take(limiter, "2001:0db8:0001:0001::/64"), std::nullopt);
  EXPECT_EQ(take(limiter, "2001:0db8:0001:0002::/64"), std::nullopt);
  EXPECT_EQ(take(limiter, "2001:0db8:0001:0003::/64"), std::nullopt);
  EXPECT_EQ(take(limiter, "2001:0db8:0001:0004::/64"), seconds(20));
  EXPECT_EQ(take(limiter, "2001:0db8:0002:0001::/64"), std::nullopt);
}

TEST(CreationLimiter, ManyAddressesOfOneNetworkCannotSpendTheTotalForOthers) {
  ManualClock clock;
  CreationLimiter limiter({kNewIdsPerAddressPerMinute, kNewIdsPerNetworkPerMinute, kNewIdsPerMinute}, clock.source());
  std::size_t created = 0;
  for (int host = 1; host <= 250; ++host) {
    const std::string address = "10.0.0." + std::to_string(host);
    while (!take(limiter, address)) ++created;
  }
  EXPECT_EQ(created, kNewIdsPerNetworkPerMinute);
  for (int network = 1; network <= 20; ++network) {
    EXPECT_EQ(take(limiter, "10.0." + std::to_string(network) + ".1"), std::nullopt) << network;
  }
}

}  // namespace
}  // namespace harborvale::server_api
