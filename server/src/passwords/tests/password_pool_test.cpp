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

TEST(PasswordPool, RunsTasksOffTheCallerAndTurnsAFaultIntoAFailedOutcome) {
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
  {
    PasswordPool pool(
        hasher,
        [&](std::uint64_t job, PasswordOutcome outcome) {
          std::lock_guard lock(mutex);
          outcomes.emplace_back(job, std::move(outcome));
          done.notify_all();
        },
        kPasswordWorkers);
    pool.submit(1, HashTask{"pw"});
    pool.submit(2, HashTask{"fault"});
    pool.submit(3, VerifyTask{"pw", "hash:pw"});
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return outcomes.size() == 3; }));
  }
  std::sort(outcomes.begin(), outcomes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(std::get<HashOutcome>(outcomes[0].second), "hash:pw");
  EXPECT_EQ(std::get<HashOutcome>(outcomes[1].second), std::unexpected(std::string("internal error")));
  EXPECT_EQ(std::get<VerifyOutcome>(outcomes[2].second), true);
}

}  // namespace
}  // namespace harborvale::passwords
