#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harborvale/passwords/password_queue.hpp"
#include "harborvale/test_support/manual_clock.hpp"

namespace harborvale::passwords {
namespace {

using namespace std::chrono_literals;
using test_support::ManualClock;

std::string address(std::size_t i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

TEST(PasswordQueue, PlacesAreBoundedPerAddressAndInAllAndANewcomerTakesOneFromTheBiggestHolder) {
  ManualClock clock;
  PasswordQueue queue(clock.source());
  std::vector<std::uint64_t> mine;
  for (std::size_t i = 0; i < kMaxPasswordJobsPerAddress; ++i) {
    auto job = queue.add("10.0.0.1", 0);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->displaced, std::nullopt);
    mine.push_back(job->number);
  }
  auto refused = queue.add("10.0.0.1", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().too_fast, std::nullopt);
  // An outcome frees its place.
  queue.finish(mine.front());
  EXPECT_TRUE(queue.add("10.0.0.1", 0));
  // A request that has had its rounds is refused even with room.
  EXPECT_FALSE(queue.add("10.0.0.2", kMaxPasswordRounds));

  // Fill every place with addresses holding two each.
  for (std::size_t i = 0; queue.size() < kMaxPasswordJobs; ++i) ASSERT_TRUE(queue.add(address(i / 2), 0));
  // A newcomer displaces the newest waiting job of the biggest holder.
  auto newcomer = queue.add("10.2.0.1", 0);
  ASSERT_TRUE(newcomer);
  ASSERT_TRUE(newcomer->displaced);
  EXPECT_EQ(*newcomer->displaced, mine.back() + 1);
  EXPECT_EQ(queue.size(), kMaxPasswordJobs);
  // Once holders are even, nobody gives a place up for a second job.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue.add("10.2.0." + std::to_string(2 + i), 0));
  EXPECT_FALSE(queue.add("10.2.0.1", 0));
  auto equal = queue.add("10.3.0.1", 0);
  ASSERT_TRUE(equal);
  EXPECT_TRUE(equal->displaced);
}

TEST(PasswordQueue, WaitingJobsRunInTurnByAddressOnePerWorker) {
  ManualClock clock;
  PasswordQueue queue(clock.source());
  std::vector<std::uint64_t> a, b;
  for (int i = 0; i < 4; ++i) a.push_back(queue.add("10.0.0.1", 0)->number);
  for (int i = 0; i < 2; ++i) b.push_back(queue.add("10.0.0.2", 0)->number);
  const std::uint64_t c = queue.add("10.0.0.3", 0)->number;

  std::vector<std::uint64_t> order;
  for (std::size_t i = 0; i < kPasswordWorkers; ++i) order.push_back(*queue.start_next());
  EXPECT_EQ(queue.start_next(), std::nullopt);  // every worker has one
  while (order.size() < 7) {
    queue.finish(order[order.size() - kPasswordWorkers]);
    order.push_back(*queue.start_next());
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{a[0], b[0], c, a[1], b[1], a[2], a[3]}));
  for (auto number : order) queue.finish(number);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.start_next(), std::nullopt);
}

TEST(PasswordQueue, EveryRunCountsAgainstItsAddressRate) {
  ManualClock clock;
  PasswordQueue queue(clock.source());
  for (std::size_t i = 0; i < kPasswordRunBurst; ++i) {
    auto job = queue.add("10.0.0.1", 0);
    ASSERT_TRUE(job) << i;
    // Finished at once: places are not what holds it back.
    queue.finish(job->number);
  }
  auto refused = queue.add("10.0.0.1", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().too_fast, std::chrono::seconds(60 / kPasswordRunsPerAddressPerMinute));
  EXPECT_TRUE(queue.add("10.0.0.2", 0));
  // A refusal costs nothing: the next run is there when the wait is over.
  clock.advance(std::chrono::seconds(60 / kPasswordRunsPerAddressPerMinute));
  EXPECT_TRUE(queue.add("10.0.0.1", 0));
  EXPECT_FALSE(queue.add("10.0.0.1", 0));
}

}  // namespace
}  // namespace harborvale::passwords
