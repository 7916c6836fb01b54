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
  const auto found = refilled_.find(std::string(key));
  if (found == refilled_.end()) return std::nullopt;
  const auto ahead = found->second - clock_();
  if (ahead <= tolerance_) return std::nullopt;
  return std::max(std::chrono::ceil<std::chrono::seconds>(ahead - tolerance_), std::chrono::seconds(1));
}

void RateLimiter::take(std::string_view key) {
  const auto now = clock_();
  std::string text(key);
  auto found = refilled_.find(text);
  if (found == refilled_.end()) {
    make_room(now);
    found = refilled_.emplace(std::move(text), now).first;
  }
  found->second = std::max(found->second, now) + share_;
}

RateLimiter::Time RateLimiter::whole_at(std::string_view key) const {
  const auto now = clock_();
  const auto found = refilled_.find(std::string(key));
  return found == refilled_.end() ? now : std::max(found->second, now);
}

void RateLimiter::give_back(std::string_view key) {
  const auto found = refilled_.find(std::string(key));
  if (found == refilled_.end()) return;
  found->second -= share_;
  if (found->second <= clock_()) refilled_.erase(found);
}

void RateLimiter::make_room(Time now) {
  if (refilled_.size() < max_keys_) return;
  std::erase_if(refilled_, [&](const auto& item) { return item.second <= now; });
  if (refilled_.size() < max_keys_) return;
  refilled_.erase(std::min_element(refilled_.begin(), refilled_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
}

}  // namespace harborvale::rates
