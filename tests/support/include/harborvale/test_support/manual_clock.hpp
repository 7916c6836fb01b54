#pragma once

// A monotonic clock that moves only when the test says so, for expiry rules
// tested without sleeping. Safe to read from other threads (a relay's workers)
// while the test moves it.

#include <atomic>
#include <chrono>

#include "harborvale/base/clock.hpp"

namespace harborvale::test_support {

class ManualClock {
 public:
  base::MonotonicClock source() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks_.load())); };
  }
  void advance(std::chrono::steady_clock::duration by) { ticks_ += by.count(); }

 private:
  std::atomic<std::chrono::steady_clock::duration::rep> ticks_{0};
};

}  // namespace harborvale::test_support
