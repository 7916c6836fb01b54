#include <gtest/gtest.h>

#include <string>

#include "harborvale/server_api/guess_limits.hpp"
#include "harborvale/test_support/manual_clock.hpp"

namespace harborvale::server_api {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

using test_support::ManualClock;

TEST(FailureCounter, FiveFailuresInTheWindowStartAWaitThatDoublesUpToAnHour) {
  ManualClock clock;
  FailureCounter counter(clock.source());
  for (std::size_t i = 1; i < kFreeFailures; ++i) {
    counter.failed("t");
    EXPECT_EQ(counter.wait_for("t"), std::nullopt) << i;
    clock.advance(10s);
  }
  counter.failed("t");
  EXPECT_EQ(counter.wait_for("t"), kFirstWait);
  clock.advance(59'500ms);
  EXPECT_EQ(counter.wait_for("t"), seconds(1));  // rounded up
  EXPECT_EQ(counter.wait_for("other"), std::nullopt);

  // Each failure after a wait doubles the next one, up to the longest wait.
  clock.advance(500ms);
  const seconds expected[] = {120s, 240s, 480s, 960s, 1920s, 3600s, 3600s};
  for (const auto wait : expected) {
    ASSERT_EQ(counter.wait_for("t"), std::nullopt);
    counter.failed("t");
    EXPECT_EQ(counter.wait_for("t"), wait);
    clock.advance(wait);
  }
  counter.succeeded("t");
  counter.failed("t");
  EXPECT_EQ(counter.wait_for("t"), std::nullopt);  // a success starts the count again
}

TEST(FailureCounter, FailuresSpreadBeyondTheWindowNeverStartAWait) {
  ManualClock clock;
  FailureCounter counter(clock.source());
  for (int i = 0; i < 20; ++i) {
    counter.failed("slow");
    EXPECT_EQ(counter.wait_for("slow"), std::nullopt) << i;
    clock.advance(seconds(kFailureWindow) / 4 + 1s);
  }
  // A wait that ended a window ago is forgotten with its count.
  for (std::size_t i = 0; i < kFreeFailures; ++i) counter.failed("fast");
  clock.advance(kFirstWait + kFailureWindow);
  counter.failed("fast");
  EXPECT_EQ(counter.wait_for("fast"), std::nullopt);
}

TEST(FailureCounter, TheTableStaysBoundedAndKeepsTheKeysThatWait) {
  ManualClock clock;
  FailureCounter counter(clock.source());
  for (std::size_t i = 0; i < kFreeFailures; ++i) counter.failed("locked");
  for (std::size_t i = 0; i < kMaxGuessKeys + 100; ++i) counter.failed("key-" + std::to_string(i));
  EXPECT_LE(counter.size(), kMaxGuessKeys);
  EXPECT_EQ(counter.wait_for("locked"), kFirstWait);
}

TEST(GuessLimit, EitherTheSubjectOrTheAddressCanMakeACallerWait) {
  ManualClock clock;
  GuessLimit limit(clock.source());
  // One address guessing at many targets.
  for (std::size_t i = 0; i < kFreeFailures; ++i) limit.failed("target-" + std::to_string(i), "10.0.0.1");
  EXPECT_EQ(limit.wait_for("fresh-target", "10.0.0.1"), kFirstWait);
  EXPECT_EQ(limit.wait_for("fresh-target", "10.0.0.2"), std::nullopt);
  // Many addresses guessing at one target.
  for (std::size_t i = 0; i < kFreeFailures; ++i) limit.failed("victim", "10.1.0." + std::to_string(i));
  EXPECT_EQ(limit.wait_for("victim", "10.2.0.1"), kFirstWait);
  // A success clears its subject but not the guessing address: succeeding on
  // one's own node must not reset a count of guesses at others.
  clock.advance(kFirstWait);
  limit.failed("own-node", "10.0.0.1");
  limit.succeeded("own-node");
  EXPECT_EQ(limit.wait_for("own-node", "10.0.0.3"), std::nullopt);
  EXPECT_EQ(limit.wait_for("own-node", "10.0.0.1"), 2 * kFirstWait);
}

}  // namespace
}  // namespace harborvale::server_api
