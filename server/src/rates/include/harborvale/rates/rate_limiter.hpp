#pragma once

// An allowance per key that refills evenly: `per_minute` uses a minute, at
// most `burst` of them at once after a quiet spell. Kept as the time at which
// each key's allowance is whole again, so a key costs one map entry and a key
// whose allowance is whole is the same as one never seen. Not thread-safe.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "harborvale/base/clock.hpp"

namespace harborvale::rates {

struct Rate {
  std::size_t per_minute = 1;
  std::size_t burst = 1;
};

class RateLimiter {
 public:
  // Tracks at most `max_keys` keys; when full, the one whose allowance is
  // closest to whole again is forgotten (which only ever shortens a wait).
  RateLimiter(Rate rate, std::size_t max_keys, base::MonotonicClock clock = base::steady_now);

  // nullopt when `key` may use one now, else the whole seconds (at least 1)
  // until it may, rounded up so that a client that waits as told finds room.
  // Uses nothing, so a caller may ask more than once for one use.
  std::optional<std::chrono::seconds> wait_for(std::string_view key) const;
  using Time = std::chrono::steady_clock::time_point;
  // Uses one of `key`'s allowance (also when wait_for said to wait). The
  // time it gives names this use to give_back.
  Time take(std::string_view key);
  // Returns the use `take` gave `taken` for, when its work never ran and
  // the use still counts; a key whose allowance is whole again is
  // forgotten. A use the key has refilled since is not returned twice: the
  // later uses of others stay counted.
  void give_back(std::string_view key, Time taken);
  std::size_t tracked_keys() const noexcept { return keys_.size(); }

  // When `key`'s allowance is whole again; now when it is whole already, so
  // that keys compare by how much of their allowance they have spent.
  Time whole_at(std::string_view key) const;

 private:
  void make_room(Time now);

  std::chrono::steady_clock::duration share_;
  // How far ahead of now a key's refill may lie while it may still use one.
  std::chrono::steady_clock::duration tolerance_;
  std::size_t max_keys_;
  base::MonotonicClock clock_;
  struct Spent {
    // When the allowance is whole again.
    Time refilled;
    // When the uses still counted began: the uses taken before it have
    // refilled already.
    Time since;
  };
  std::unordered_map<std::string, Spent> keys_;
};

}  // namespace harborvale::rates
