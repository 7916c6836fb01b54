#pragma once

// Which requests get a password run (Argon2), and when: kept on the HTTP
// thread, which hands the pool one job per free worker.
//
// A run a stranger can ask for (a login, a connect, a new password) counts
// against its client address whether the password turns out right or wrong:
// after a burst of kPasswordRunBurst, an address gets
// kPasswordRunsPerAddressPerMinute, and an IPv6 /48 (addresses::customer_key)
// the customer_allowance of both, so that one customer counts as a handful of
// addresses. Its waiting places are bounded alike. A run that checks or sets
// the password of one account or one node also counts against that target
// (kPasswordRunBurstPerTarget, then kPasswordRunsPerTargetPerMinute), so
// that no number of addresses spends more on one target; its rightful owner
// is not held back by it, since a right password recently verified needs no
// run at all (VerifiedPasswords).
//
// Waiting guesses run in order of arrival, each deferred by how much its
// customer has asked: the allowance it has spent beyond a person's few runs
// (kPasswordRunsOfAPerson) plus how long it has kept asking without a pause
// (kPasswordIdleAfter), at most kMaxPasswordDeferral. So a client at a
// person's pace, a connect right after its login included, runs in turn with
// every other newcomer and before the turns of clients that keep asking, and
// no request is passed by any request that arrived more than
// kMaxPasswordDeferral after it: its wait is bounded whatever comes later.
// A waiting job has been charged, so a client's heap of them defers each
// further. There is room to wait for every request the HTTP connections can
// hold, so room never refuses a client that holds none.
//
// A node that proved its bound secret is not guessing: the run its heartbeat
// needs (one after a restart, one for a new password) is charged to the node
// (kNodeRunBurst, then kNodeRunsPerMinute), not to its address, and waits in
// a lane of its own, in order of arrival. Guesses go first, yet while both
// lanes wait a node's run gets at least one turn in every kNodeRunShare, so
// bound nodes cannot take the workers and an office's nodes cannot be
// starved.
//
// A job that never runs (displaced, its client gone, or refused when its
// turn came) gives its run back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "harborvale/base/clock.hpp"
#include "harborvale/passwords/password_work.hpp"
#include "harborvale/rates/rate_limiter.hpp"

namespace harborvale::passwords {

// Threads that run Argon2; each run holds about 19 MiB while it lasts.
inline constexpr std::size_t kPasswordWorkers = 2;
// Requests waiting for or being given a password outcome, in all: as many as
// the HTTP connections can hold, since each waiting request holds one (and no
// Argon2 memory).
inline constexpr std::size_t kMaxPasswordJobs = 2048;
// Guesses waiting from one client address (an IPv6 /48 holds
// addresses::customer_allowance of it).
inline constexpr std::size_t kMaxPasswordJobsPerAddress = 8;
// Password runs one request may ask for (a second only when what it checks
// changed while it waited).
inline constexpr std::size_t kMaxPasswordRounds = 2;
// Password runs one client address may have: this many at once after a quiet
// spell, then this many a minute (an IPv6 /48: customer_allowance of each).
inline constexpr std::size_t kPasswordRunBurst = 10;
inline constexpr std::size_t kPasswordRunsPerAddressPerMinute = 15;
// Addresses (and customers) whose run rate is tracked at most; when full, the
// one closest to a whole allowance is forgotten.
inline constexpr std::size_t kMaxPasswordRateAddresses = 10'000;
// Password runs at one account or one node, from all addresses together:
// this many at once, then this many a minute. Beyond it a request is refused
// (429 with Retry-After) before it waits.
inline constexpr std::size_t kPasswordRunBurstPerTarget = 60;
inline constexpr std::size_t kPasswordRunsPerTargetPerMinute = 30;
// Targets whose run rate is tracked at most.
inline constexpr std::size_t kMaxPasswordRateTargets = 10'000;
// Password runs of one node whose heartbeat proved its bound secret.
inline constexpr std::size_t kNodeRunBurst = 2;
inline constexpr std::size_t kNodeRunsPerMinute = 3;
// Nodes whose run rate is tracked at most.
inline constexpr std::size_t kMaxPasswordRateNodes = 10'000;
// While guesses wait, a proven node's run gets one turn in this many.
inline constexpr std::size_t kNodeRunShare = 4;
// A customer that has had no guess waiting or running for this long has
// paused; otherwise it counts as asking since its last pause.
inline constexpr std::chrono::seconds kPasswordIdleAfter{2};
// Runs of a client's allowance that defer none of its requests: a login, a
// connect and one retry, as a person makes them.
inline constexpr std::size_t kPasswordRunsOfAPerson = 3;
// The longest a waiting guess is deferred behind later ones.
inline constexpr std::chrono::seconds kMaxPasswordDeferral{60};
// The Retry-After of the 503 "server busy" given when there is no room.
inline constexpr std::chrono::seconds kBusyRetryAfter{1};

class PasswordQueue {
 public:
  explicit PasswordQueue(base::MonotonicClock clock = base::steady_now);

  struct Admitted {
    std::uint64_t number;
    // A waiting job of the customer that held the most, dropped to make room
    // (its run given back): its request is answered as if it had found none.
    std::optional<std::uint64_t> displaced;
  };
  struct Refused {
    // Set when the address, its customer, the node or the target has used
    // its rate: how long until it may ask again. Otherwise there was no
    // room (or the request has had its rounds).
    std::optional<std::chrono::seconds> too_fast;
    // The target's rate it was, not the client's own.
    std::optional<PasswordTarget::Kind> target_busy = std::nullopt;
  };

  // A new job for a request from `address` under a new number. Counted as
  // one run of the address's and its customer's rate and of `target`'s, or,
  // when `proven_node` is set, of that node's; a refusal counts nothing.
  std::expected<Admitted, Refused> add(const std::string& address, std::optional<std::uint64_t> proven_node,
                                       std::size_t rounds_so_far,
                                       const std::optional<PasswordTarget>& target = std::nullopt);
  // The next waiting job to hand to a worker, in turn; nullopt when none
  // waits or every worker has one.
  std::optional<std::uint64_t> start_next();
  // The job's outcome is in (or its request is gone): its place is free.
  void finish(std::uint64_t number);
  // The job will not run after all: its place is free and its run given back.
  void give_back(std::uint64_t number);

  std::size_t size() const noexcept { return jobs_.size(); }

 private:
  enum Lane : std::size_t { kGuesses, kNodes, kLanes };
  using Time = std::chrono::steady_clock::time_point;
  struct Job {
    std::string address;
    std::string customer;
    Lane lane = kGuesses;
    std::optional<std::uint64_t> node;
    std::optional<std::string> target;
    bool running = false;
    // Its place in its lane's order.
    Time turn{};
    // When `charge` took from each rate, for `refund`.
    struct {
      Time address, customer, target, node;
    } charged{};
  };

  std::optional<std::chrono::seconds> too_fast(const Job& job) const;
  void charge(Job& job);
  void refund(const Job& job);
  std::size_t held(const std::unordered_map<std::string, std::size_t>& counts, const std::string& key) const;
  // A waiting job of the customer holding the most jobs, when that is more
  // than `customer` would hold with one more.
  std::optional<std::uint64_t> displaceable_for(const std::string& customer) const;
  void release(std::uint64_t number, bool ran);

  // Since when a customer has asked without a pause, and when it last had a
  // guess waiting or running.
  struct Asking {
    Time since;
    Time last;
  };
  void note_asking(const std::string& customer, bool starts);
  // How long a new guess of the customer is deferred.
  std::chrono::steady_clock::duration deferral(const std::string& customer) const;

  base::MonotonicClock clock_;
  rates::RateLimiter address_rate_;
  rates::RateLimiter customer_rate_;
  rates::RateLimiter target_rate_;
  rates::RateLimiter node_rate_;
  std::unordered_map<std::uint64_t, Job> jobs_;
  // Guesses held per address and per customer, and jobs of either lane per
  // customer.
  std::unordered_map<std::string, std::size_t> address_guesses_;
  std::unordered_map<std::string, std::size_t> customer_guesses_;
  std::unordered_map<std::string, std::size_t> customer_jobs_;
  // Each customer's waiting jobs, of either lane.
  std::unordered_map<std::string, std::set<std::uint64_t>> waiting_of_;
  std::unordered_map<std::string, Asking> asking_;
  // asking_ is swept of paused customers when it reaches this size.
  std::size_t sweep_at_ = 2 * kMaxPasswordJobs;
  // Waiting jobs per lane, by turn, then by number.
  std::set<std::pair<Time, std::uint64_t>> lanes_[kLanes];
  // Guess runs started since the last node run.
  std::size_t guesses_since_node_run_ = 0;
  std::size_t running_ = 0;
  std::uint64_t last_number_ = 0;
};

}  // namespace harborvale::passwords
