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

TEST(CreationLimiter, AnAddressMayCreateAMinutesWorthAtOnceThenAtTheSteadyRate) {
  ManualClock clock;
  CreationLimiter limiter(30, 1'000, clock.source());
  // Asking takes nothing: a request asks again on each of its passes.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(limiter.wait_for("10.0.0.1"), std::nullopt) << i;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(take(limiter, "10.0.0.1"), std::nullopt) << i;
  EXPECT_EQ(take(limiter, "10.0.0.1"), seconds(2));
  EXPECT_EQ(take(limiter, "10.0.0.2"), std::nullopt);

  clock.advance(1500ms);
  EXPECT_EQ(take(limiter, "10.0.0.1"), seconds(1));  // rounded up
  clock.advance(500ms);
  EXPECT_EQ(take(limiter, "10.0.0.1"), std::nullopt);
  EXPECT_EQ(take(limiter, "10.0.0.1"), seconds(2));

  // A quiet minute makes the whole allowance good again.
  clock.advance(60s);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(take(limiter, "10.0.0.1"), std::nullopt) << i;
}

TEST(CreationLimiter, TheTotalLimitsAllAddressesTogetherAndARefusalTakesNothing) {
  ManualClock clock;
  CreationLimiter limiter(2, 3, clock.source());
  EXPECT_EQ(take(limiter, "a"), std::nullopt);
  EXPECT_EQ(take(limiter, "a"), std::nullopt);
  EXPECT_EQ(take(limiter, "b"), std::nullopt);
  EXPECT_EQ(take(limiter, "c"), seconds(20));
  clock.advance(20s);
  // c's earlier refusal cost it nothing: both of its slots are there.
  EXPECT_EQ(take(limiter, "c"), std::nullopt);
  EXPECT_EQ(take(limiter, "c"), seconds(20));
}

TEST(CreationLimiter, TheAddressTableStaysBoundedAndForgetsTheMostRefilledFirst) {
  ManualClock clock;
  CreationLimiter limiter(1, 1'000'000'000, clock.source());
  const auto address = [](std::size_t i) { return "10." + std::to_string(i / 65536) + "." +
                                                  std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); };
  for (std::size_t i = 0; i < kMaxCreationAddresses; ++i) {
    ASSERT_EQ(take(limiter, address(i)), std::nullopt) << i;
    clock.advance(1ms);
  }
  EXPECT_EQ(limiter.tracked_addresses(), kMaxCreationAddresses);
  EXPECT_EQ(take(limiter, "192.0.2.1"), std::nullopt);
  EXPECT_EQ(limiter.tracked_addresses(), kMaxCreationAddresses);
  // The oldest made room and starts afresh; the rest still wait.
  EXPECT_EQ(take(limiter, address(0)), std::nullopt);
  EXPECT_NE(take(limiter, address(kMaxCreationAddresses - 1)), std::nullopt);

  // Once every allowance is whole again, the next new address clears the table.
  clock.advance(2min);
  EXPECT_EQ(take(limiter, "192.0.2.2"), std::nullopt);
  EXPECT_EQ(limiter.tracked_addresses(), 1u);
}

}  // namespace
}  // namespace harborvale::server_api
