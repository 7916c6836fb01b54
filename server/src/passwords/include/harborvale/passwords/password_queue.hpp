#pragma once

// Which requests get a password run (Argon2), and when: kept on the HTTP
// thread, which hands the pool one job per free worker. An address is bounded
// by rate as well as by places, so that a few addresses cannot keep the pool
// busy for everyone:
//
//   The pool runs about 60 jobs a second (kPasswordWorkers threads at 25-38 ms
//   a run). Every run counts against its address, whether the password turns
//   out right or wrong: after a burst of kPasswordRunBurst, an address gets
//   kPasswordRunsPerAddressPerMinute (0.25 a second). Keeping the pool busy
//   therefore takes about 60 / 0.25 = 240 addresses; a handful get a few
//   runs a second between them, and an honest request from elsewhere finds
//   a worker within a run or two.
//
// Waiting jobs are run in turn by address, one job of each address that has
// any before a second of any; and when every place is taken, a newcomer takes
// one from the address that holds the most.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

#include "harborvale/base/clock.hpp"
#include "harborvale/rates/rate_limiter.hpp"

namespace harborvale::passwords {

// Threads that run Argon2; each run holds about 19 MiB while it lasts.
inline constexpr std::size_t kPasswordWorkers = 2;
// Requests waiting for or being given a password outcome, all addresses.
inline constexpr std::size_t kMaxPasswordJobs = 64;
// The same, from one client address.
inline constexpr std::size_t kMaxPasswordJobsPerAddress = 8;
// Password runs one request may ask for (a second only when what it checks
// changed while it waited).
inline constexpr std::size_t kMaxPasswordRounds = 2;
// Password runs one client address may have: this many at once after a quiet
// spell, then this many a minute.
inline constexpr std::size_t kPasswordRunBurst = 10;
inline constexpr std::size_t kPasswordRunsPerAddressPerMinute = 15;
// Addresses whose run rate is tracked at most; when full, the one closest to
// a whole allowance is forgotten.
inline constexpr std::size_t kMaxPasswordRateAddresses = 10'000;
// The Retry-After of the 503 "server busy" given when there is no room.
inline constexpr std::chrono::seconds kBusyRetryAfter{1};

class PasswordQueue {
 public:
  explicit PasswordQueue(base::MonotonicClock clock = base::steady_now);

  struct Admitted {
    std::uint64_t number;
    // A waiting job of the address that held the most places, dropped to
    // make room: its request is answered as if it had found none.
    std::optional<std::uint64_t> displaced;
  };
  struct Refused {
    // Set when the address has used its rate: how long until it may ask
    // again. Otherwise there was no room (or the request has had its rounds).
    std::optional<std::chrono::seconds> too_fast;
  };

  // A new job for `address` under a new number, counted as one run of its
  // rate; a refusal counts nothing.
  std::expected<Admitted, Refused> add(const std::string& address, std::size_t rounds_so_far);
  // The next waiting job to hand to a worker, in turn by address; nullopt
  // when none waits or every worker has one.
  std::optional<std::uint64_t> start_next();
  // The job's outcome is in (or its request is gone): its place is free.
  void finish(std::uint64_t number);

  std::size_t size() const noexcept { return jobs_.size(); }

 private:
  struct Job {
    std::string address;
    bool running = false;
  };
  void forget_waiting(const std::string& address, std::uint64_t number);
  // A waiting job of the address holding the most places, when that is more
  // than `address` would hold with one more.
  std::optional<std::uint64_t> displaceable_for(const std::string& address) const;

  rates::RateLimiter rate_;
  std::unordered_map<std::uint64_t, Job> jobs_;
  std::unordered_map<std::string, std::size_t> places_;
  // Waiting jobs per address, oldest first, and the addresses that have any,
  // in the order of their turns.
  std::unordered_map<std::string, std::deque<std::uint64_t>> waiting_;
  std::deque<std::string> turns_;
  std::size_t running_ = 0;
  std::uint64_t last_number_ = 0;
};

}  // namespace harborvale::passwords
