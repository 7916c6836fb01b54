#pragma once

// Limits on how fast strangers can create what the server keeps: remote IDs
// (rows of the registry, on disk for good) and accounts (in memory until the
// process ends). Each creation takes one slot from its address's allowance
// and one from the total; both refill evenly over a minute. Addresses are
// client address keys (addresses::client_address_key).
// Used by the HTTP thread only.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "harborvale/base/clock.hpp"

namespace harborvale::server_api {

inline constexpr std::size_t kNewIdsPerAddressPerMinute = 30;
inline constexpr std::size_t kNewIdsPerMinute = 1'000;
inline constexpr std::size_t kNewAccountsPerAddressPerMinute = 10;
inline constexpr std::size_t kNewAccountsPerMinute = 300;
// Accounts kept at most: they live in memory until the process ends, and the
// rates above alone would let them grow for as long as it runs.
inline constexpr std::size_t kMaxAccounts = 100'000;
// Addresses tracked at most per limiter; when full, the one whose allowance
// is closest to whole again makes room.
inline constexpr std::size_t kMaxCreationAddresses = 10'000;

class CreationLimiter {
 public:
  CreationLimiter(std::size_t per_address_per_minute, std::size_t total_per_minute,
                  base::MonotonicClock clock = base::steady_now);

  // Whether `address` may create now: nullopt when it may, else the whole
  // seconds (at least 1) until it may. Takes nothing, so a request handled
  // more than once (around its password work) may ask on every pass.
  std::optional<std::chrono::seconds> wait_for(std::string_view address) const;
  // Takes the slot of one creation from `address`, once it has happened;
  // asked for by wait_for on the same pass.
  void count(std::string_view address);
  std::size_t tracked_addresses() const noexcept { return addresses_.size(); }

 private:
  using Time = std::chrono::steady_clock::time_point;
  // When the allowance is whole again: each creation moves it on by one
  // slot's share of the minute, and a creation is allowed while it lies at
  // most a minute (less one share) ahead.
  struct Allowance {
    std::chrono::steady_clock::duration share;
    Time refilled;
    std::optional<std::chrono::steady_clock::duration> wait(Time now) const;
    void take(Time now) { refilled = std::max(refilled, now) + share; }
  };
  void make_room(Time now);

  std::chrono::steady_clock::duration per_address_share_;
  Allowance total_;
  base::MonotonicClock clock_;
  std::unordered_map<std::string, Time> addresses_;
};

struct CreationLimits {
  explicit CreationLimits(const base::MonotonicClock& clock = base::steady_now)
      : remote_ids(kNewIdsPerAddressPerMinute, kNewIdsPerMinute, clock),
        accounts(kNewAccountsPerAddressPerMinute, kNewAccountsPerMinute, clock) {}
  CreationLimiter remote_ids;  // rows of the registry; re-registrations are never counted
  CreationLimiter accounts;
};

}  // namespace harborvale::server_api
