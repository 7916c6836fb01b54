#include "shared_limits.hpp"

#include <algorithm>

#include "harborvale/addresses/customer_key.hpp"

namespace harborvale::http::detail {
namespace {

std::size_t held_in(const std::unordered_map<std::string, std::size_t>& held, const std::string& key) {
  const auto found = held.find(key);
  return found == held.end() ? 0 : found->second;
}

// A key holding nothing is forgotten, so the tables grow only with what is held.
void subtract(std::unordered_map<std::string, std::size_t>& held, const std::string& key, std::size_t amount) {
  const auto found = held.find(key);
  if (found != held.end() && (found->second -= amount) == 0) held.erase(found);
}

}  // namespace

bool ClientShares::take(const std::string& address, std::size_t amount, std::size_t per_address) {
  const std::string customer = addresses::customer_key(address);
  const std::size_t held = held_in(by_address_, address);
  if (held + amount > per_address) return false;
  // IPv4 is its own customer: the address tier already holds it.
  if (customer != address) {
    const std::size_t customer_held = held_in(by_customer_, customer);
    if (customer_held + amount > addresses::customer_allowance(per_address)) return false;
    by_customer_[customer] = customer_held + amount;
  }
  by_address_[address] = held + amount;
  return true;
}

void ClientShares::give_back(const std::string& address, std::size_t amount) {
  const std::string customer = addresses::customer_key(address);
  subtract(by_address_, address, amount);
  if (customer != address) subtract(by_customer_, customer, amount);
}

bool SharedLimits::admit_connection(const std::optional<std::string>& address) {
  std::lock_guard lock(mutex_);
  if (address) {
    const std::size_t share = crowded() ? std::min(options.max_connections_per_address,
                                                   options.max_connections_per_address_crowded)
                                        : options.max_connections_per_address;
    if (!connections_.take(*address, 1, share)) return false;
  }
  ++open_connections;
  return true;
}

void SharedLimits::release_connection(const std::optional<std::string>& address) {
  std::lock_guard lock(mutex_);
  --open_connections;
  if (address) connections_.give_back(*address, 1);
}

bool SharedLimits::reserve_body(const std::string& address, std::size_t bytes) {
  // One body of the largest size always fits an address's share.
  const std::size_t share = std::max(options.max_buffered_body_bytes_per_address, options.max_body_bytes);
  std::lock_guard lock(mutex_);
  if (body_bytes_ + bytes > options.max_buffered_body_bytes || !body_bytes_held_.take(address, bytes, share)) {
    return false;
  }
  body_bytes_ += bytes;
  return true;
}

void SharedLimits::release_body(const std::string& address, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  body_bytes_ -= bytes;
  body_bytes_held_.give_back(address, bytes);
}

}  // namespace harborvale::http::detail
