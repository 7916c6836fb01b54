#include "harborvale/server_api/creation_limits.hpp"

#include <algorithm>

namespace harborvale::server_api {
namespace {

constexpr std::chrono::steady_clock::duration share_of_minute(std::size_t per_minute) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)) /
         static_cast<std::int64_t>(std::max<std::size_t>(per_minute, 1));
}

}  // namespace

std::optional<std::chrono::steady_clock::duration> CreationLimiter::Allowance::wait(Time now) const {
  const auto burst = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)) - share;
  if (refilled - now <= burst) return std::nullopt;
  return refilled - now - burst;
}

CreationLimiter::CreationLimiter(std::size_t per_address_per_minute, std::size_t total_per_minute,
                                 base::MonotonicClock clock)
    : per_address_share_(share_of_minute(per_address_per_minute)),
      total_{share_of_minute(total_per_minute), Time{}},
      clock_(std::move(clock)) {}

std::optional<std::chrono::seconds> CreationLimiter::wait_for(std::string_view address) const {
  const auto now = clock_();
  const auto found = addresses_.find(std::string(address));
  const Allowance mine{per_address_share_, found == addresses_.end() ? Time{} : found->second};
  auto wait = mine.wait(now);
  if (!wait) wait = total_.wait(now);
  if (!wait) return std::nullopt;
  // Rounded up, so that a client that waits as told finds room.
  return std::max(std::chrono::ceil<std::chrono::seconds>(*wait), std::chrono::seconds(1));
}

void CreationLimiter::count(std::string_view address) {
  const auto now = clock_();
  std::string key(address);
  const auto found = addresses_.find(key);
  Allowance mine{per_address_share_, found == addresses_.end() ? Time{} : found->second};
  mine.take(now);
  total_.take(now);
  if (found != addresses_.end()) {
    found->second = mine.refilled;
  } else {
    make_room(now);
    addresses_.emplace(std::move(key), mine.refilled);
  }
}

void CreationLimiter::make_room(Time now) {
  if (addresses_.size() < kMaxCreationAddresses) return;
  // An address whose allowance is whole again is the same as one never seen.
  std::erase_if(addresses_, [&](const auto& item) { return item.second <= now; });
  if (addresses_.size() < kMaxCreationAddresses) return;
  addresses_.erase(std::min_element(addresses_.begin(), addresses_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
}

}  // namespace harborvale::server_api
