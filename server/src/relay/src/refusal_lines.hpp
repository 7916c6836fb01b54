#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace harborvale::relay {

// The console lines of refused connections, at most `per_second` in any one
// second: a flood of refusals must not become a flood of the log. What is
// left out is counted and told in one line, "relay: {} more refusals not
// shown", by the next `flush` or line after the second is over.
class RefusalLines {
 public:
  RefusalLines(std::function<void(std::string_view line)> err, std::size_t per_second);

  // Any thread.
  void print(std::string_view line);
  void flush();

 private:
  using Clock = std::chrono::steady_clock;
  // With the lock held.
  void start_second(Clock::time_point now);

  std::function<void(std::string_view line)> err_;
  const std::size_t per_second_;
  std::mutex mutex_;
  Clock::time_point second_started_{};
  std::size_t shown_ = 0;
  std::size_t left_out_ = 0;
};

}  // namespace harborvale::relay
