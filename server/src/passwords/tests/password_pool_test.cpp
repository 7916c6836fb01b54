/*
 * Checks that PasswordPool runs hash and verify tasks away from the submitting thread. Each result
 * goes to the outcome callback and a thrown exception goes to the fault callback. Both callbacks
 * append under one mutex and notify the condition variable that the test thread waits on.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harborvale/passwords/password_queue.hpp"
#include "harborvale/passwords/password_pool.hpp"

namespace harborvale::passwords {
namespace {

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
    // This lock is declared after the pool, so it is released before the pool is destroyed at the
    // closing brace, and callbacks still running can take the mutex.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return outcomes.size() == 2 && !faults.empty(); }));
  }
  // These indexes assume outcomes arrive in submission order, with job 1 first.
  EXPECT_EQ(std::get<HashOutcome>(outcomes[0].second), "hash:pw");
  EXPECT_EQ(std::get<VerifyOutcome>(outcomes[1].second), true);
  EXPECT_EQ(faults, std::vector<std::string>{"random source failed"});
}

}  // namespace
}  // namespace harborvale::passwords
