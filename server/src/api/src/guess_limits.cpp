/*
 * Counts failed password checks per key and turns them into waits: failed records each failure
 * and, from the fifth on, sets a lock, while wait_for only reads it. Stale entries are dropped
 * when their key fails again or when the table is full. GuessLimit gives each failure to both of
 * its counters and reports the longer of their two waits.
 */
#include "harborvale/server_api/guess_limits.hpp"

#include <algorithm>

namespace harborvale::server_api {

std::optional<std::chrono::seconds> FailureCounter::wait_for(const std::string& key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  const auto now = clock_();
  // A new entry's lock starts at its creation time, so a key with fewer than five failures never
  // waits.
  if (now >= found->second.locked_until) return std::nullopt;
  // Rounded up, so that a client that waits as told finds the wait over.
  const auto left = std::chrono::ceil<std::chrono::seconds>(found->second.locked_until - now);
  return std::max(left, std::chrono::seconds(1));
}

void FailureCounter::failed(const std::string& key) {
  const auto now = clock_();
  auto found = entries_.find(key);
  // A stale entry starts over, so old failures do not count toward a new run.
  if (found != entries_.end() && forgotten_at(found->second) <= now) {
    entries_.erase(found);
    found = entries_.end();
  }
  if (found == entries_.end()) {
    make_room(now);
    found = entries_.emplace(key, Entry{0, now, now}).first;
  }
  Entry& entry = found->second;
  ++entry.failures;
  if (entry.failures < kFreeFailures) return;
  // The fifth failure waits 60 s, the sixth 120 s and so on; from the eleventh, 60 s × 64 = 3840 s
  // is cut to the hour. Capping the shift at 16 keeps it defined however many failures pile up.
  const std::size_t doublings = std::min<std::size_t>(entry.failures - kFreeFailures, 16);
  const auto wait = std::min<std::chrono::seconds>(kFirstWait * (std::int64_t{1} << doublings), kLongestWait);
  entry.locked_until = now + wait;
}

FailureCounter::Time FailureCounter::forgotten_at(const Entry& entry) {
  return entry.failures < kFreeFailures ? entry.first_failure + kFailureWindow : entry.locked_until + kFailureWindow;
}

void FailureCounter::make_room(Time now) {
  if (entries_.size() < kMaxGuessKeys) return;
  std::erase_if(entries_, [&](const auto& item) { return forgotten_at(item.second) <= now; });
  if (entries_.size() < kMaxGuessKeys) return;
  // With no stale entry left to drop, the one forgotten soonest is evicted, even if it is still
  // locked.
  entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return forgotten_at(a.second) < forgotten_at(b.second);
  }));
}

std::optional<std::chrono::seconds> GuessLimit::wait_for(const std::string& subject, const std::string& address) const {
  const auto by_subject = subjects_.wait_for(subject);
  const auto by_address = addresses_.wait_for(address);
  if (!by_subject) return by_address;
  if (!by_address) return by_subject;
  return std::max(*by_subject, *by_address);
}

void GuessLimit::failed(const std::string& subject, const std::string& address) {
  subjects_.failed(subject);
  addresses_.failed(address);
}

}  // namespace harborvale::server_api
