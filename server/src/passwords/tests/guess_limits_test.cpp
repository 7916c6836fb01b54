#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "harborvale/addresses/customer_key.hpp"
#include "harborvale/passwords/guess_limits.hpp"
#include "harborvale/test_support/manual_clock.hpp"

namespace harborvale::passwords {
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

TEST(GuessLimit, AnAddressThatGuessesTooOftenWaitsAtEveryTarget) {
  ManualClock clock;
  GuessLimit limit(clock.source());
  for (std::size_t i = 0; i < kFreeFailures; ++i) limit.failed("target-" + std::to_string(i), "10.0.0.1");
  EXPECT_EQ(limit.wait_for("fresh-target", "10.0.0.1"), kFirstWait);
  EXPECT_EQ(limit.wait_for("fresh-target", "10.0.0.2"), std::nullopt);
}

TEST(GuessLimit, GuessesFromManyAddressesHoldBackOnlyAddressesThatFailed) {
  ManualClock clock;
  GuessLimit limit(clock.source());
  const auto guesser = [](std::size_t i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  // Below the target's ceiling, each guessing address goes on until its own limit.
  for (std::size_t i = 0; i + 1 < kFreeFailuresPerSubject; ++i) limit.failed("victim", guesser(i));
  EXPECT_EQ(limit.wait_for("victim", guesser(0)), std::nullopt);
  limit.failed("victim", guesser(kFreeFailuresPerSubject));
  // At the ceiling, every address that has failed at the target waits with it...
  EXPECT_EQ(limit.wait_for("victim", guesser(0)), kFirstWait);
  EXPECT_EQ(limit.wait_for("victim", guesser(kFreeFailuresPerSubject)), kFirstWait);
  // ...but not at other targets, and an address that never failed at it is
  // never held back: the owner still gets in with the right password.
  EXPECT_EQ(limit.wait_for("other", guesser(0)), std::nullopt);
  EXPECT_EQ(limit.wait_for("victim", "192.168.1.9"), std::nullopt);

  // Each fresh address gets one guess while the target waits, and further
  // failures lengthen the target's wait for all who failed.
  limit.failed("victim", "10.9.0.1");
  EXPECT_EQ(limit.wait_for("victim", "10.9.0.1"), 2 * kFirstWait);
  EXPECT_EQ(limit.wait_for("victim", guesser(0)), 2 * kFirstWait);
  EXPECT_EQ(limit.wait_for("victim", "192.168.1.9"), std::nullopt);

  // An address stays marked for the pair's memory, longer than the target's wait.
  clock.advance(kFailureWindow + 2 * kFirstWait);
  limit.failed("victim", "10.9.0.2");
  EXPECT_EQ(limit.wait_for("victim", guesser(0)), std::nullopt);  // the target's count aged out
  for (std::size_t i = 1; i < kFreeFailuresPerSubject; ++i) limit.failed("victim", "10.8.0." + std::to_string(i));
  EXPECT_EQ(limit.wait_for("victim", guesser(0)), kFirstWait);
  clock.advance(kPairMemory);
  EXPECT_EQ(limit.wait_for("victim", guesser(0)), std::nullopt);
}

TEST(GuessLimit, ASuccessClearsOnlyItsOwnAddressAtThatTarget) {
  ManualClock clock;
  GuessLimit limit(clock.source());
  // Succeeding on one's own node must not reset a count of guesses at others.
  for (std::size_t i = 0; i + 1 < kFreeFailures; ++i) limit.failed("other-" + std::to_string(i), "10.0.0.1");
  limit.failed("own-node", "10.0.0.1");
  limit.succeeded("own-node", "10.0.0.1");
  EXPECT_EQ(limit.wait_for("own-node", "10.0.0.1"), kFirstWait);
  EXPECT_EQ(limit.wait_for("own-node", "10.0.0.3"), std::nullopt);

  // A target at its ceiling stays there when its owner gets in.
  for (std::size_t i = 0; i < kFreeFailuresPerSubject; ++i) limit.failed("node", "10.2.0." + std::to_string(i));
  limit.succeeded("node", "10.3.0.1");
  EXPECT_EQ(limit.wait_for("node", "10.2.0.1"), kFirstWait);
  limit.succeeded("node", "10.2.0.1");
  EXPECT_EQ(limit.wait_for("node", "10.2.0.1"), std::nullopt);
}

// The i-th /64 of one /48, as addresses::client_address_key gives it.
std::string slash64(std::size_t i) { return fmt::format("2001:0db8:0001:{:04x}::/64", i); }

TEST(GuessLimit, TheSlash64sOfOneSlash48GuessAsAFewAddresses) {
  const struct {
    const char* name;
    bool one_target;
  } cases[] = {{"at one target", true}, {"each at a target of its own", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    GuessLimit limit(clock.source());
    std::size_t admitted = 0;
    for (std::size_t i = 0; i < 5000; ++i) {
      const std::string target = c.one_target ? "node" : "node-" + std::to_string(i);
      if (limit.wait_for(target, slash64(i))) continue;
      ++admitted;
      limit.failed(target, slash64(i));
    }
    EXPECT_EQ(admitted, addresses::customer_allowance(kFreeFailures));
    // Another /48 and an IPv4 address have not failed: they are not held back.
    EXPECT_EQ(limit.wait_for("node", "2001:0db8:0002:0001::/64"), std::nullopt);
    EXPECT_EQ(limit.wait_for("node", "10.0.0.1"), std::nullopt);
  }
  // Once one /64 has failed at a target at its ceiling, the whole /48 waits
  // with the target; a /64's success clears that, as an address's does.
  ManualClock clock;
  GuessLimit limit(clock.source());
  for (std::size_t i = 0; i < kFreeFailuresPerSubject; ++i) limit.failed("own", "10.2.0." + std::to_string(i));
  EXPECT_EQ(limit.wait_for("own", slash64(5)), std::nullopt);
  limit.failed("own", slash64(0));
  EXPECT_NE(limit.wait_for("own", slash64(5)), std::nullopt);
  limit.succeeded("own", slash64(0));
  EXPECT_EQ(limit.wait_for("own", slash64(5)), std::nullopt);
}

}  // namespace
}  // namespace harborvale::passwords
