/*
 * Exercises PasswordJobs<int> bounds and the PasswordPool hand-off. The first test fills one
 * address to its per-address bound and then many addresses to the overall bound. It checks that
 * take frees a place, and that a request already at kMaxPasswordRounds is refused regardless of
 * room. The second runs hash and verify tasks through a pool and collects outcomes and faults
 * under one mutex.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harborvale/passwords/password_jobs.hpp"
#include "harborvale/passwords/password_pool.hpp"

namespace harborvale::passwords {
namespace {

TEST(PasswordJobs, OneAddressGetsOnlyItsShareAndAllTogetherTheBound) {
  PasswordJobs<int> jobs;
  std::vector<std::uint64_t> mine;
  for (std::size_t i = 0; i < kMaxPasswordJobsPerAddress; ++i) {
    auto job = jobs.add("10.0.0.1", 0, static_cast<int>(i));
    ASSERT_TRUE(job);
    mine.push_back(*job);
  }
  // A refusal hands back the value it was given, so 99 comes out of error().
  EXPECT_EQ(jobs.add("10.0.0.1", 0, 99).error(), 99);
  // The answer it waited for frees its place.
  EXPECT_EQ(jobs.take(mine.front()), 0);
  // A number can be taken once only: a second take of it finds nothing.
  EXPECT_EQ(jobs.take(mine.front()), std::nullopt);
  EXPECT_TRUE(jobs.add("10.0.0.1", 0, 7));

  for (std::size_t i = 0; jobs.size() < kMaxPasswordJobs; ++i) {
    ASSERT_TRUE(jobs.add("10.1.0." + std::to_string(i / kMaxPasswordJobsPerAddress), 0, 1));
  }
  EXPECT_FALSE(jobs.add("10.2.0.1", 0, 1));
  ASSERT_TRUE(jobs.take(mine.back()));
  EXPECT_TRUE(jobs.add("10.2.0.1", 0, 1));
  // A request that has had its rounds is refused even with room.
  ASSERT_TRUE(jobs.take(mine[1]));
  EXPECT_FALSE(jobs.add("10.2.0.2", kMaxPasswordRounds, 1));
}

TEST(PasswordPool, RunsTasksOffTheCallerAndHandsOnAFault) {
  PasswordHasher hasher{
      [](std::string_view password) -> HashOutcome {
        if (password == "fault") throw std::runtime_error("random source failed");
        return "hash:" + std::string(password);
      },
      [](std::string_view password, std::string_view phc) -> VerifyOutcome {
        return phc == "hash:" + std::string(password);
      }};
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::pair<std::uint64_t, PasswordOutcome>> outcomes;
  std::vector<std::string> faults;
  {
    PasswordPool pool(
        hasher,
        [&](std::uint64_t job, PasswordOutcome outcome) {
          std::lock_guard lock(mutex);
          outcomes.emplace_back(job, std::move(outcome));
          done.notify_all();
        },
        [&](std::exception_ptr fault) {
          std::lock_guard lock(mutex);
          try {
            std::rethrow_exception(fault);
          } catch (const std::exception& e) {
            faults.emplace_back(e.what());
          }
          done.notify_all();
        },
        1);
    pool.submit(1, HashTask{"pw"});
    pool.submit(2, VerifyTask{"pw", "hash:pw"});
    pool.submit(3, HashTask{"fault"});
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return outcomes.size() == 2 && !faults.empty(); }));
  }
  EXPECT_EQ(std::get<HashOutcome>(outcomes[0].second), "hash:pw");
  EXPECT_EQ(std::get<VerifyOutcome>(outcomes[1].second), true);
  EXPECT_EQ(faults, std::vector<std::string>{"random source failed"});
}

}  // namespace
}  // namespace harborvale::passwords
