/*
 * Caps refusal lines per one-second window: `print` shows up to `per_second` lines and counts the
 * rest, and `start_second` reports that count and opens a new window, either on the next `print`
 * or on a `flush` after the second ends.
 */
#include "refusal_lines.hpp"

#include <fmt/format.h>

namespace harborvale::relay {

RefusalLines::RefusalLines(std::function<void(std::string_view line)> err, std::size_t per_second)
    : err_(std::move(err)), per_second_(per_second) {}

void RefusalLines::start_second(Clock::time_point now) {
  if (left_out_ != 0) err_(fmt::format("relay: {} more refusals not shown", left_out_));
  second_started_ = now;
  shown_ = 0;
  left_out_ = 0;
}

void RefusalLines::print(std::string_view line) {
  const auto now = Clock::now();
  // Written under the lock, so that a count never comes before the lines it follows.
  std::lock_guard lock(mutex_);
  // `second_started_` begins at the clock's epoch, so the first line always opens a window.
  if (now - second_started_ >= std::chrono::seconds(1)) start_second(now);
  if (shown_ < per_second_) {
    ++shown_;
    err_(line);
  } else {
    ++left_out_;
  }
}

void RefusalLines::flush() {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Nothing is written when nothing was left out.
  if (left_out_ != 0 && now - second_started_ >= std::chrono::seconds(1)) start_second(now);
}

}  // namespace harborvale::relay
