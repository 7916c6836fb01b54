#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "harborvale/addresses/customer_key.hpp"
#include "harborvale/passwords/password_queue.hpp"
#include "harborvale/test_support/manual_clock.hpp"

namespace harborvale::passwords {
namespace {

using namespace std::chrono_literals;
using test_support::ManualClock;

std::string address(std::size_t i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); }
// The client key of the i-th /64 of one /48.
std::string slash64(std::size_t i) {
  static const char* digits = "0123456789abcdef";
  std::string group(4, '0');
  for (std::size_t d = 4; d-- > 0; i /= 16) group[d] = digits[i % 16];
  return "2001:0db8:0001:" + group + "::/64";
}

// Runs every waiting job in turn, one worker at a time, and gives the order.
std::vector<std::uint64_t> run_all(PasswordQueue& queue) {
  std::vector<std::uint64_t> order;
  while (const auto number = queue.start_next()) {
    order.push_back(*number);
    queue.finish(*number);
  }
  return order;
}

TEST(PasswordQueue, PlacesAreBoundedPerAddressAndPerCustomerAndEveryClientWithoutOneFindsRoom) {
  ManualClock clock;
  PasswordQueue queue(clock.source());
  std::vector<std::uint64_t> mine;
  for (std::size_t i = 0; i < kMaxPasswordJobsPerAddress; ++i) {
    auto job = queue.add("10.0.0.1", std::nullopt, 0);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->displaced, std::nullopt);
    mine.push_back(job->number);
  }
  auto refused = queue.add("10.0.0.1", std::nullopt, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().too_fast, std::nullopt);
  // An outcome frees its place.
  queue.finish(mine.front());
  EXPECT_TRUE(queue.add("10.0.0.1", std::nullopt, 0));
  // A request that has had its rounds is refused even with room.
  EXPECT_FALSE(queue.add("10.0.0.2", std::nullopt, kMaxPasswordRounds));

  // One /48 holds a handful of addresses' places, however many /64s ask.
  std::size_t customer_places = 0;
  for (std::size_t i = 0; i < 40; ++i) {
    for (std::size_t j = 0; j < 2; ++j) customer_places += queue.add(slash64(i), std::nullopt, 0).has_value();
  }
  EXPECT_EQ(customer_places, addresses::customer_allowance(kMaxPasswordJobsPerAddress));

  // Clients holding nothing, as many as the HTTP connections allow, all find
  // room to wait.
  for (std::size_t i = 0; queue.size() < kMaxPasswordJobs; ++i) {
    auto job = queue.add(address(i), std::nullopt, 0);
    ASSERT_TRUE(job) << i;
    EXPECT_EQ(job->displaced, std::nullopt);
  }
  // Past that, a newcomer takes a place from the customer holding the most.
  auto newcomer = queue.add("10.2.0.1", std::nullopt, 0);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(newcomer->displaced);
  EXPECT_EQ(queue.size(), kMaxPasswordJobs);
}

TEST(PasswordQueue, WaitingGuessesRunByLeastSpentCustomerThenInTurnAndByAddressWithinACustomer) {
  ManualClock clock;
  PasswordQueue queue(clock.source());
  std::vector<std::uint64_t> a, b, c, v6a, v6b;
  for (int i = 0; i < 3; ++i) a.push_back(queue.add("10.0.0.1", std::nullopt, 0)->number);
  for (int i = 0; i < 2; ++i) v6a.push_back(queue.add(slash64(1), std::nullopt, 0)->number);
  for (int i = 0; i < 2; ++i) v6b.push_back(queue.add(slash64(2), std::nullopt, 0)->number);
  b.push_back(queue.add("10.0.0.2", std::nullopt, 0)->number);
  for (int i = 0; i < 3; ++i) c.push_back(queue.add("10.0.0.3", std::nullopt, 0)->number);

  // Every worker has one, then none is handed out.
  std::vector<std::uint64_t> started;
  for (std::size_t i = 0; i < kPasswordWorkers; ++i) started.push_back(*queue.start_next());
  EXPECT_EQ(queue.start_next(), std::nullopt);
  for (auto number : started) queue.finish(number);
  auto order = started;
  for (auto number : run_all(queue)) order.push_back(number);
  // b spent one run of its address's allowance, the /48's two /64s four of
  // the customer's four times larger one (the same share), a and c three
  // each; equals take turns, and the /48's addresses take turns within it.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{v6a[0], b[0], v6b[0], v6a[1], v6b[1], a[0], c[0], a[1], c[1], a[2],
                                               c[2]}));
  EXPECT_EQ(queue.size(), 0u);
}

TEST(PasswordQueue, AClientThatHasAskedWithoutPauseGoesAfterOneThatJustCame) {
  ManualClock clock;
  PasswordQueue queue(clock.source());
  // The workers are busy; a storm's client asks and keeps asking.
  std::vector<std::uint64_t> running;
  for (std::size_t i = 0; i < kPasswordWorkers; ++i) {
    queue.add(address(i), std::nullopt, 0);
    running.push_back(*queue.start_next());
  }
  ASSERT_TRUE(queue.add("10.0.0.1", std::nullopt, 0));
  clock.advance(20s);
  // A person who has spent more of its allowance, but only just began.
  const auto person = queue.add("10.0.0.2", std::nullopt, 0)->number;
  queue.add("10.0.0.2", std::nullopt, 0);
  queue.finish(running[0]);
  EXPECT_EQ(queue.start_next(), person);
  queue.finish(running[1]);
  EXPECT_EQ(queue.start_next(), person + 1);
}

TEST(PasswordQueue, RunsCountAgainstTheAddressAndItsCustomerAndAreGivenBackWhenNotRun) {
  const struct {
    const char* what;
    std::string (*key)(std::size_t);
    std::size_t keys;
    std::size_t burst;
  } cases[] = {
      {"one IPv4 address", [](std::size_t) { return std::string("10.0.0.1"); }, 1, kPasswordRunBurst},
      {"one /64", [](std::size_t) { return slash64(7); }, 1, kPasswordRunBurst},
      {"many /64s of one /48", slash64, 64, addresses::customer_allowance(kPasswordRunBurst)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    PasswordQueue queue(clock.source());
    std::size_t runs = 0;
    std::optional<std::chrono::seconds> wait;
    for (std::size_t i = 0; i < 4 * c.burst && !wait; ++i) {
      auto job = queue.add(c.key(i % c.keys), std::nullopt, 0);
      if (!job) {
        wait = job.error().too_fast;
        break;
      }
      ++runs;
      // Run at once: places are not what holds it back.
      queue.finish(*queue.start_next());
    }
    EXPECT_EQ(runs, c.burst);
    ASSERT_TRUE(wait);
    EXPECT_GE(*wait, 1s);
    EXPECT_TRUE(queue.add("10.9.9.9", std::nullopt, 0));

    // A job given back before it ran returns its run.
    clock.advance(60s);
    for (std::size_t i = 0; i < 2 * c.burst; ++i) {
      auto job = queue.add(c.key(i % c.keys), std::nullopt, 0);
      ASSERT_TRUE(job) << i;
      queue.give_back(job->number);
    }
  }
}

TEST(PasswordQueue, AProvenNodePaysWithItsOwnRateAndGetsATurnAmongGuesses) {
  ManualClock clock;
  PasswordQueue queue(clock.source());
  // An address that has used up its runs still has room for its nodes'
  // heartbeats, which never spend its allowance.
  for (std::size_t i = 0; i < kPasswordRunBurst; ++i) queue.finish(queue.add("10.0.0.1", std::nullopt, 0)->number);
  ASSERT_FALSE(queue.add("10.0.0.1", std::nullopt, 0));
  std::vector<std::uint64_t> nodes;
  for (std::uint64_t node = 1; node <= 100; ++node) {
    auto job = queue.add("10.0.0.1", node, 0);
    ASSERT_TRUE(job) << node;
    nodes.push_back(job->number);
  }
  // One node is bounded by its own rate.
  for (std::size_t i = 1; i < kNodeRunBurst; ++i) ASSERT_TRUE(queue.add("10.0.0.1", 1, 0));
  auto too_fast = queue.add("10.0.0.1", 1, 0);
  ASSERT_FALSE(too_fast);
  EXPECT_TRUE(too_fast.error().too_fast);

  // With guesses waiting from many addresses, nodes get one run in
  // kNodeRunShare, and guesses the rest.
  for (std::size_t i = 0; i < 40; ++i) ASSERT_TRUE(queue.add(address(i), std::nullopt, 0));
  const std::unordered_set<std::uint64_t> node_jobs(nodes.begin(), nodes.end());
  std::size_t node_runs = 0;
  const auto order = run_all(queue);
  for (std::size_t i = 0; i < 40 * kNodeRunShare / (kNodeRunShare - 1); ++i) node_runs += node_jobs.contains(order[i]);
  EXPECT_NEAR(static_cast<double>(node_runs), 40.0 / static_cast<double>(kNodeRunShare - 1), 2.0);
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace harborvale::passwords
