#pragma once

// Limits on password guessing. Failed checks are counted per key: after a
// rule's free failures within its window the key must wait kFirstWait before
// its next attempt, twice as long after each further failure, up to
// kLongestWait. Used by the HTTP thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "harborvale/base/clock.hpp"

namespace harborvale::passwords {

// Per guessing address (over every subject), and per pair of subject and
// address; an IPv6 /48 (addresses::customer_key) counts alike, at
// addresses::customer_allowance of each, so that its /64s guess as a few
// addresses.
inline constexpr std::size_t kFreeFailures = 5;
inline constexpr std::chrono::minutes kFailureWindow{5};
inline constexpr std::chrono::seconds kFirstWait{60};
inline constexpr std::chrono::hours kLongestWait{1};
// Per subject (a target remote ID, an e-mail) from all addresses together:
// beyond this many, every address that has failed against the subject within
// kPairMemory waits with it; an address that has not is never held back.
inline constexpr std::size_t kFreeFailuresPerSubject = 20;
// How long an address is remembered as having failed against a subject.
inline constexpr std::chrono::hours kPairMemory{1};
// Keys tracked at most per table; when full, the entry closest to being
// forgotten anyway makes room (which can only shorten a wait).
inline constexpr std::size_t kMaxGuessKeys = 10'000;

struct FailureRule {
  std::size_t free_failures = kFreeFailures;
  std::chrono::steady_clock::duration window = kFailureWindow;
};

class FailureCounter {
 public:
  explicit FailureCounter(base::MonotonicClock clock, FailureRule rule = {})
      : clock_(std::move(clock)), rule_(rule) {}

  // Whole seconds (at least 1) the key must still wait; nullopt when it may try.
  std::optional<std::chrono::seconds> wait_for(const std::string& key) const;
  void failed(const std::string& key);
  // Whether the key has a failure that is not forgotten yet.
  bool has_failed(const std::string& key) const;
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
  Time forgotten_at(const Entry& entry) const;
  void make_room(Time now);

  base::MonotonicClock clock_;
  FailureRule rule_;
  std::unordered_map<std::string, Entry> entries_;
};

// One route's limits. A caller waits when its address or its customer has
// failed too often (at any subject), or either has failed too often at this
// subject, or either has failed at this subject at all while the subject has
// seen too many failures from everyone. Wrong guesses from others therefore
// never hold back a customer that has not failed itself.
class GuessLimit {
 public:
  explicit GuessLimit(const base::MonotonicClock& clock);

  // The longest wait that applies, or nullopt when the attempt may go ahead.
  std::optional<std::chrono::seconds> wait_for(const std::string& subject, const std::string& address) const;
  void failed(const std::string& subject, const std::string& address);
  // Clears this address's and its customer's count at the subject. The
  // subject's and the address's own counts age out, so that succeeding on
  // one's own node resets neither a guesser's count nor a count of guesses at
  // others.
  void succeeded(const std::string& subject, const std::string& address);

 private:
  static std::string pair_key(const std::string& subject, const std::string& address);

  FailureCounter subjects_;
  FailureCounter pairs_;
  FailureCounter addresses_;
  // The same two counts per IPv6 /48; an IPv4 address is its own customer
  // and counts only above.
  FailureCounter customer_pairs_;
  FailureCounter customers_;
};

struct GuessLimits {
  explicit GuessLimits(const base::MonotonicClock& clock = base::steady_now) : node_connect(clock), login(clock) {}
  GuessLimit node_connect;  // by target remote ID
  GuessLimit login;         // by normalised e-mail
};

}  // namespace harborvale::passwords
