#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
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

// One run a second, two at a time, while a client loops as fast as it is let
// and newcomers arrive: no request runs ahead of one that arrived more than
// kMaxPasswordDeferral before it, every request runs, and while the server
// keeps up with newcomers they are not held behind the loop's heap.
TEST(PasswordQueue, NoWaitingGuessIsPassedByOneArrivingLongAfterItAndALoopWaitsBehindNewcomers) {
  const struct {
    const char* name;
    int newcomer_every_tenths;
  } cases[] = {{"newcomers within the runs", 20}, {"newcomers beyond the runs", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const auto now = clock.source();
    PasswordQueue queue(now);
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> arrived;
    std::set<std::uint64_t> loop;
    std::deque<std::uint64_t> running;
    std::vector<std::uint64_t> order;
    std::map<std::uint64_t, std::chrono::steady_clock::duration> waited;
    std::size_t newcomers = 0;
    for (int tenth = 0; tenth < 10 * 600; ++tenth) {
      if (tenth < 10 * 120) {
        if (tenth % c.newcomer_every_tenths == 0) {
          arrived[queue.add(address(1000 + newcomers++), std::nullopt, 0)->number] = now();
        }
        while (auto job = queue.add("10.0.0.1", std::nullopt, 0)) {
          arrived[job->number] = now();
          loop.insert(job->number);
        }
      }
      if (tenth % 10 == 0) {
        if (running.size() == kPasswordWorkers) {
          queue.finish(running.front());
          running.pop_front();
        }
        while (const auto next = queue.start_next()) {
          running.push_back(*next);
          order.push_back(*next);
          waited[*next] = now() - arrived[*next];
        }
      }
      clock.advance(100ms);
    }
    ASSERT_EQ(order.size(), arrived.size());
    std::optional<std::chrono::steady_clock::time_point> earliest_later;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      // Whatever ran after this one arrived no more than the deferral before it.
      if (earliest_later) {
        EXPECT_LE(arrived[*it], *earliest_later + kMaxPasswordDeferral) << *it;
      }
      earliest_later = std::min(earliest_later.value_or(arrived[*it]), arrived[*it]);
    }
    std::chrono::steady_clock::duration newcomers_longest{}, loop_longest{};
    for (const auto& [number, wait] : waited) {
      auto& longest = loop.contains(number) ? loop_longest : newcomers_longest;
      longest = std::max(longest, wait);
    }
    EXPECT_GT(loop.size(), kPasswordRunBurst);
    if (c.newcomer_every_tenths > 10) {
      EXPECT_LE(newcomers_longest, 5s);
      EXPECT_GT(loop_longest, newcomers_longest);
    }
  }
}

// A person logs in and connects at once while fresh addresses keep coming:
// the connect waits behind those that came before it, not those after.
TEST(PasswordQueue, APersonsConnectRightAfterTheirLoginRunsInTurnWithNewcomers) {
  ManualClock clock;
  PasswordQueue queue(clock.source());
  std::vector<std::uint64_t> running;
  for (std::size_t i = 0; i < kPasswordWorkers; ++i) {
    queue.add(address(i), std::nullopt, 0);
    running.push_back(*queue.start_next());
  }
  std::vector<std::uint64_t> before, after;
  for (std::size_t i = 0; i < 50; ++i) before.push_back(queue.add(address(100 + i), std::nullopt, 0)->number);
  clock.advance(100ms);
  const auto login = queue.add("10.0.0.2", std::nullopt, 0)->number;
  clock.advance(100ms);
  const auto connect = queue.add("10.0.0.2", std::nullopt, 0)->number;
  for (std::size_t i = 0; i < 300; ++i) {
    clock.advance(10ms);
    after.push_back(queue.add(address(200 + i), std::nullopt, 0)->number);
  }
  for (auto number : running) queue.finish(number);
  const auto order = run_all(queue);
  const auto place = [&](std::uint64_t number) { return std::find(order.begin(), order.end(), number) - order.begin(); };
  EXPECT_EQ(place(login), 50);
  EXPECT_EQ(place(connect), 51);
}

TEST(PasswordQueue, RunsAtOneTargetAreBoundedWhateverTheNumberOfAddresses) {
  ManualClock clock;
  PasswordQueue queue(clock.source());
  const PasswordTarget account{PasswordTarget::Kind::Account, "ann@example.com"};
  const PasswordTarget node{PasswordTarget::Kind::Node, "900"};
  for (std::size_t i = 0; i < kPasswordRunBurstPerTarget; ++i) {
    auto job = queue.add(address(i), std::nullopt, 0, account);
    ASSERT_TRUE(job) << i;
    queue.finish(*queue.start_next());
  }
  const auto refused = queue.add(address(1000), std::nullopt, 0, account);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().target_busy, PasswordTarget::Kind::Account);
  ASSERT_TRUE(refused.error().too_fast);
  EXPECT_GE(*refused.error().too_fast, 1s);
  // Another target, a run for no target, and a proven node's own run are not
  // held back; an account and a node of the same name are two targets.
  EXPECT_TRUE(queue.add(address(1001), std::nullopt, 0, node));
  EXPECT_TRUE(queue.add(address(1002), std::nullopt, 0, PasswordTarget{PasswordTarget::Kind::Node, "ann@example.com"}));
  EXPECT_TRUE(queue.add(address(1003), std::nullopt, 0));
  EXPECT_TRUE(queue.add(address(1004), 900, 0, node));
  // The steady rate, then; a job that never ran gives its run back.
  clock.advance(60s / kPasswordRunsPerTargetPerMinute);
  auto next = queue.add(address(1005), std::nullopt, 0, account);
  ASSERT_TRUE(next);
  EXPECT_FALSE(queue.add(address(1006), std::nullopt, 0, account));
  queue.give_back(next->number);
  EXPECT_TRUE(queue.add(address(1006), std::nullopt, 0, account));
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
