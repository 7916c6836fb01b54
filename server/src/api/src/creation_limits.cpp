#include "harborvale/server_api/creation_limits.hpp"

#include "harborvale/addresses/network_prefix.hpp"

namespace harborvale::server_api {
namespace {

// The whole minute's allowance may be used at once.
rates::Rate per_minute(std::size_t count) { return rates::Rate{count, count}; }

// The one key of the total.
constexpr std::string_view kEveryone;

}  // namespace

CreationLimiter::CreationLimiter(CreationRates rates, base::MonotonicClock clock)
    : addresses_(per_minute(rates.per_address_per_minute), kMaxCreationAddresses, clock),
      networks_(per_minute(rates.per_network_per_minute), kMaxCreationAddresses, clock),
      total_(per_minute(rates.total_per_minute), 1, std::move(clock)) {}

std::optional<std::chrono::seconds> CreationLimiter::wait_for(std::string_view address) const {
  // The longest wait, so that a client that waits as told finds room.
  std::optional<std::chrono::seconds> longest;
  for (auto wait : {addresses_.wait_for(address), networks_.wait_for(addresses::network_prefix_key(address)),
                    total_.wait_for(kEveryone)}) {
    if (wait && (!longest || *wait > *longest)) longest = wait;
  }
  return longest;
}

void CreationLimiter::count(std::string_view address) {
  addresses_.take(address);
  networks_.take(addresses::network_prefix_key(address));
  total_.take(kEveryone);
}

}  // namespace harborvale::server_api
