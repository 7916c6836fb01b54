/*
 * A per-key allowance is stored as one refill time per key. take pushes that time forward by one
 * share, and wait_for compares how far ahead it lies against the burst's tolerance. give_back
 * pulls it back while the use still counts, and make_room bounds the table before a new key is
 * inserted.
 */
#include "harborvale/rates/rate_limiter.hpp"

#include <algorithm>

namespace harborvale::rates {

RateLimiter::RateLimiter(Rate rate, std::size_t max_keys, base::MonotonicClock clock)
    : share_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)) /
             static_cast<std::int64_t>(std::max<std::size_t>(rate.per_minute, 1))),
      tolerance_(share_ * static_cast<std::int64_t>(std::max<std::size_t>(rate.burst, 1) - 1)),
      max_keys_(std::max<std::size_t>(max_keys, 1)),
      clock_(std::move(clock)) {}

std::optional<std::chrono::seconds> RateLimiter::wait_for(std::string_view key) const {
  const auto found = keys_.find(std::string(key));
  if (found == keys_.end()) return std::nullopt;
  const auto ahead = found->second.refilled - clock_();
  // After ten takes at once from nothing, refilled lies 40 s ahead, which is 4 s past the
  // tolerance, so the wait is 4 s.
  if (ahead <= tolerance_) return std::nullopt;
  return std::max(std::chrono::ceil<std::chrono::seconds>(ahead - tolerance_), std::chrono::seconds(1));
}

RateLimiter::Time RateLimiter::take(std::string_view key) {
  const auto now = clock_();
  std::string text(key);
  auto found = keys_.find(text);
  if (found == keys_.end()) {
    make_room(now);
    found = keys_.emplace(std::move(text), Spent{now, now}).first;
  }
  Spent& spent = found->second;
  // A key that is already whole restarts from now, which also moves since past every earlier use.
  if (spent.refilled <= now) spent = Spent{now, now};
  spent.refilled += share_;
  return now;
}

RateLimiter::Time RateLimiter::whole_at(std::string_view key) const {
  const auto now = clock_();
  const auto found = keys_.find(std::string(key));
  return found == keys_.end() ? now : std::max(found->second.refilled, now);
}

void RateLimiter::give_back(std::string_view key, Time taken) {
  const auto found = keys_.find(std::string(key));
  // Forgotten, or whole again and started afresh since: that use has
  // refilled already, and what is counted now is others' alone.
  if (found == keys_.end() || taken < found->second.since) return;
  found->second.refilled -= share_;
  if (found->second.refilled <= clock_()) keys_.erase(found);
}

void RateLimiter::make_room(Time now) {
  if (keys_.size() < max_keys_) return;
  std::erase_if(keys_, [&](const auto& item) { return item.second.refilled <= now; });
  if (keys_.size() < max_keys_) return;
  // max_keys_ is at least 1 and the table is still full here, so min_element always finds an entry
  // to erase.
  keys_.erase(std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
    return a.second.refilled < b.second.refilled;
  }));
}

}  // namespace harborvale::rates
