#pragma once

// Limits on password guessing. Failed checks are counted per key (a target
// remote ID, a normalised e-mail, a client address): after kFreeFailures
// within kFailureWindow the key must wait kFirstWait before its next attempt,
// twice as long after each further failure, up to kLongestWait. Used by the
// HTTP thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "harborvale/base/clock.hpp"

namespace harborvale::server_api {

inline constexpr std::size_t kFreeFailures = 5;
inline constexpr std::chrono::minutes kFailureWindow{5};
inline constexpr std::chrono::seconds kFirstWait{60};
inline constexpr std::chrono::hours kLongestWait{1};
// Keys tracked at most per table; when full, the entry closest to being
// forgotten anyway makes room.
inline constexpr std::size_t kMaxGuessKeys = 10'000;

class FailureCounter {
 public:
  explicit FailureCounter(base::MonotonicClock clock) : clock_(std::move(clock)) {}

  // Whole seconds (at least 1) the key must still wait; nullopt when it may try.
  std::optional<std::chrono::seconds> wait_for(const std::string& key) const;
  void failed(const std::string& key);
  void succeeded(const std::string& key) { entries_.erase(key); }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Entry {
    std::size_t failures = 0;
    Time first_failure;
    Time locked_until;
  };
  // When an entry no longer matters: its window has passed without reaching
  // the limit, or its wait has ended a window ago.
  static Time forgotten_at(const Entry& entry);
  void make_room(Time now);

  base::MonotonicClock clock_;
  std::unordered_map<std::string, Entry> entries_;
};

// One route's limits: by the subject guessed at and by the guessing address.
class GuessLimit {
 public:
  explicit GuessLimit(const base::MonotonicClock& clock) : subjects_(clock), addresses_(clock) {}

  // The longer of the two waits, or nullopt when the attempt may go ahead.
  std::optional<std::chrono::seconds> wait_for(const std::string& subject, const std::string& address) const;
  void failed(const std::string& subject, const std::string& address);
  // Clears the subject's count. The address's count is left to age out, so
  // that logging in to one's own account cannot reset a guesser's count.
  void succeeded(const std::string& subject) { subjects_.succeeded(subject); }

 private:
  FailureCounter subjects_;
  FailureCounter addresses_;
};

struct GuessLimits {
  explicit GuessLimits(const base::MonotonicClock& clock = base::steady_now) : node_connect(clock), login(clock) {}
  GuessLimit node_connect;  // by target remote ID
  GuessLimit login;         // by normalised e-mail
};

}  // namespace harborvale::server_api
