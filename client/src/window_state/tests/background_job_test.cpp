/*
 * Tests BackgroundJob. A result can be taken exactly once after the work finishes, and never while
 * the work runs. A job dropped mid-run still lets its work finish. Work that throws leaves the job
 * idle with no result.
 */
#include "harborvale/window_state/background_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace harborvale::window_state {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundJobTest, TheResultIsTakenOnceWhenTheWorkHasFinished) {
  BackgroundJob<std::string> job;
  EXPECT_FALSE(job.busy());
  EXPECT_FALSE(job.take());
  std::promise<void> release;
  // A shared future gates the worker, so the test decides when the work may finish.
  job.start("test job", [gate = release.get_future().share()] {
    gate.wait();
    return std::string("done");
  });
  EXPECT_TRUE(job.busy());
  EXPECT_FALSE(job.take());  // still running
  EXPECT_TRUE(job.busy());
  release.set_value();
  std::optional<std::string> result;
  // This polls up to 1000 times at 1 ms intervals, about one second, before giving up on the
  // result.
  for (int i = 0; i < 1000 && !result; ++i) {
    result = job.take();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(result, "done");
  EXPECT_FALSE(job.busy());
  EXPECT_FALSE(job.take());
}

TEST(BackgroundJobTest, AForgottenJobEndsByItselfWithWhatItHolds) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> release;
  {
    // The job goes out of scope before the gate opens; the test only checks that the work still
    // runs to its end afterwards.
    BackgroundJob<std::unique_ptr<int>> job;
    job.start("test job", [gate = release.get_future().share(), finished] {
      gate.wait();
      finished->store(true);
      return std::make_unique<int>(7);
    });
  }  // the owner is gone while the work still runs
  release.set_value();
  for (int i = 0; i < 1000 && !finished->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished->load());
}

TEST(BackgroundJobTest, WorkEndedByAFaultLeavesTheJobIdleWithoutAResult) {
  BackgroundJob<int> job;
  // The exception must not escape to the test. The job just stops being busy and take yields
  // nothing.
  job.start("test job", []() -> int { throw std::logic_error("broken invariant"); });
  for (int i = 0; i < 1000 && job.busy(); ++i) {
    EXPECT_FALSE(job.take());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(job.busy());
}

}  // namespace
}  // namespace harborvale::window_state
