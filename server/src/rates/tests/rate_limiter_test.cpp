#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harborvale/rates/rate_limiter.hpp"
#include "harborvale/test_support/manual_clock.hpp"

namespace harborvale::rates {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using test_support::ManualClock;

// One use as callers make it: asked for, then taken when allowed.
std::optional<seconds> use(RateLimiter& limiter, std::string_view key) {
  if (auto wait = limiter.wait_for(key)) return wait;
  limiter.take(key);
  return std::nullopt;
}

TEST(RateLimiter, AKeyMayUseItsBurstAtOnceThenTheSteadyRate) {
  const struct {
    Rate rate;
    int burst;
    seconds wait_after_burst;
  } cases[] = {
      {{30, 30}, 30, seconds(2)},
      {{15, 10}, 10, seconds(4)},
      {{60, 1}, 1, seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate.per_minute);
    ManualClock clock;
    RateLimiter limiter(c.rate, 100, clock.source());
    // Asking uses nothing.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(limiter.wait_for("a"), std::nullopt) << i;
    for (int i = 0; i < c.burst; ++i) ASSERT_EQ(use(limiter, "a"), std::nullopt) << i;
    EXPECT_EQ(use(limiter, "a"), c.wait_after_burst);
    EXPECT_EQ(use(limiter, "b"), std::nullopt);
    // The wait is rounded up, and over once it has passed.
    clock.advance(c.wait_after_burst - 1ms);
    EXPECT_EQ(use(limiter, "a"), seconds(1));
    clock.advance(1ms);
    EXPECT_EQ(use(limiter, "a"), std::nullopt);
    EXPECT_EQ(use(limiter, "a"), c.wait_after_burst);
    // A quiet minute makes the whole burst good again.
    clock.advance(60s);
    for (int i = 0; i < c.burst; ++i) ASSERT_EQ(use(limiter, "a"), std::nullopt) << i;
  }
}

TEST(RateLimiter, TheKeyTableStaysBoundedAndForgetsTheMostRefilledFirst) {
  ManualClock clock;
  constexpr std::size_t kKeys = 1000;
  RateLimiter limiter({1, 1}, kKeys, clock.source());
  for (std::size_t i = 0; i < kKeys; ++i) {
    ASSERT_EQ(use(limiter, std::to_string(i)), std::nullopt) << i;
    clock.advance(1ms);
  }
  EXPECT_EQ(limiter.tracked_keys(), kKeys);
  EXPECT_EQ(use(limiter, "new"), std::nullopt);
  EXPECT_EQ(limiter.tracked_keys(), kKeys);
  // The oldest made room and starts afresh; the rest still wait.
  EXPECT_EQ(use(limiter, "0"), std::nullopt);
  EXPECT_NE(use(limiter, std::to_string(kKeys - 1)), std::nullopt);

  // Once every allowance is whole again, the next new key clears the table.
  clock.advance(2min);
  EXPECT_EQ(use(limiter, "newer"), std::nullopt);
  EXPECT_EQ(limiter.tracked_keys(), 1u);
}

TEST(RateLimiter, AUseGivenBackIsThereAgainAndAWholeAllowanceIsForgotten) {
  ManualClock clock;
  RateLimiter limiter({15, 10}, 100, clock.source());
  std::vector<RateLimiter::Time> taken;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(limiter.wait_for("a"), std::nullopt) << i;
    taken.push_back(limiter.take("a"));
  }
  ASSERT_NE(limiter.wait_for("a"), std::nullopt);
  limiter.give_back("a", taken.back());
  ASSERT_EQ(limiter.wait_for("a"), std::nullopt);
  taken.back() = limiter.take("a");
  EXPECT_NE(limiter.wait_for("a"), std::nullopt);
  for (const auto use : taken) limiter.give_back("a", use);
  EXPECT_EQ(limiter.tracked_keys(), 0u);
  limiter.give_back("never seen", clock.source()());
  EXPECT_EQ(limiter.tracked_keys(), 0u);
}

// Job A takes, the key refills whole, jobs B take the burst; A's work then
// never runs. Its refund must not make room for one more beyond the burst.
TEST(RateLimiter, AUseThatHasRefilledIsNotGivenBackAgainstLaterUses) {
  const struct {
    const char* name;
    std::chrono::seconds quiet;
  } cases[] = {{"refilled whole", 5s}, {"refilled whole long ago", 10min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    RateLimiter limiter({15, 10}, 100, clock.source());
    const auto a = limiter.take("k");
    clock.advance(c.quiet);
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(limiter.wait_for("k"), std::nullopt) << i;
      (void)limiter.take("k");
    }
    const auto wait = limiter.wait_for("k");
    ASSERT_NE(wait, std::nullopt);
    limiter.give_back("k", a);
    EXPECT_EQ(limiter.wait_for("k"), wait);
    // While A's use still counted, its refund is there again.
    const auto b = limiter.take("k");
    limiter.give_back("k", b);
    EXPECT_EQ(limiter.wait_for("k"), wait);
  }
}

TEST(RateLimiter, KeysCompareByHowMuchOfTheirAllowanceTheyHaveSpent) {
  ManualClock clock;
  RateLimiter limiter({15, 10}, 100, clock.source());
  const auto now = limiter.whole_at("never seen");
  EXPECT_EQ(limiter.whole_at("a"), now);
  limiter.take("a");
  limiter.take("b");
  limiter.take("b");
  EXPECT_EQ(limiter.whole_at("a"), now + 4s);
  EXPECT_EQ(limiter.whole_at("b"), now + 8s);
  clock.advance(10s);
  EXPECT_EQ(limiter.whole_at("b"), now + 10s);
}

}  // namespace
}  // namespace harborvale::rates
