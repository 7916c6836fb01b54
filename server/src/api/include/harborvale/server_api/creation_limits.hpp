#pragma once

// Limits on how fast strangers can create what the server keeps: remote IDs
// (rows of the registry, on disk for good) and accounts (in memory until the
// process ends). Each creation takes one slot from its address's allowance,
// one from its network's (an IPv4 /24, an IPv6 /48) and one from the total;
// each refills evenly over a minute. The total lies far above what one
// network may use, so that a few addresses or networks cannot spend it for
// everyone. Addresses are client address keys (addresses::client_address_key).
// Used by the HTTP thread only.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "harborvale/base/clock.hpp"
#include "harborvale/rates/rate_limiter.hpp"

namespace harborvale::server_api {

inline constexpr std::size_t kNewIdsPerAddressPerMinute = 30;
inline constexpr std::size_t kNewIdsPerNetworkPerMinute = 120;
// Fifty networks at their full rate.
inline constexpr std::size_t kNewIdsPerMinute = 6'000;
inline constexpr std::size_t kNewAccountsPerAddressPerMinute = 10;
inline constexpr std::size_t kNewAccountsPerNetworkPerMinute = 30;
// Twenty networks at their full rate.
inline constexpr std::size_t kNewAccountsPerMinute = 600;
// Accounts kept at most: they live in memory until the process ends, and the
// rates above alone would let them grow for as long as it runs. Filling it
// takes 100,000 / 30 minutes (about 56 hours) from one network, that divided
// by the number of networks used, and at least 100,000 / 600 minutes (about
// 2.8 hours) however many.
inline constexpr std::size_t kMaxAccounts = 100'000;
// Addresses, and networks, tracked at most per limiter; when full, the one
// whose allowance is closest to whole again makes room.
inline constexpr std::size_t kMaxCreationAddresses = 10'000;

struct CreationRates {
  std::size_t per_address_per_minute;
  std::size_t per_network_per_minute;
  std::size_t total_per_minute;
};

class CreationLimiter {
 public:
  explicit CreationLimiter(CreationRates rates, base::MonotonicClock clock = base::steady_now);

  // Whether `address` may create now: nullopt when it may, else the whole
  // seconds (at least 1) until it may. Takes nothing, so a request handled
  // more than once (around its password work) may ask on every pass.
  std::optional<std::chrono::seconds> wait_for(std::string_view address) const;
  // Takes the slot of one creation from `address`, once it has happened;
  // asked for by wait_for on the same pass.
  void count(std::string_view address);
  std::size_t tracked_addresses() const noexcept { return addresses_.tracked_keys(); }

 private:
  rates::RateLimiter addresses_;
  rates::RateLimiter networks_;
  rates::RateLimiter total_;
};

struct CreationLimits {
  explicit CreationLimits(const base::MonotonicClock& clock = base::steady_now)
      : remote_ids({kNewIdsPerAddressPerMinute, kNewIdsPerNetworkPerMinute, kNewIdsPerMinute}, clock),
        accounts({kNewAccountsPerAddressPerMinute, kNewAccountsPerNetworkPerMinute, kNewAccountsPerMinute}, clock) {}
  CreationLimiter remote_ids;  // rows of the registry; re-registrations are never counted
  CreationLimiter accounts;
};

}  // namespace harborvale::server_api
