/*
 * Counts open connections and buffered body bytes, in all, per client address and per customer,
 * and ties the connections to Places so a full server can give a newcomer a waiting connection's
 * place. Every SharedLimits method that touches these tables takes mutex_; release is the locked
 * helper shared by displacement and release_connection. A connection runs admit_connection, then
 * any start_waiting and stop_waiting pairs, then release_connection; a body runs reserve_body,
 * then release_body with the same address and amount.
 */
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
  // The address tier is checked first and nothing is written until both tiers pass, so a refusal
  // leaves no partial count.
  if (held + amount > per_address) return false;
  // IPv4 is its own customer: the address tier already holds it.
  if (customer != address) {
    const std::size_t customer_held = held_in(by_customer_, customer);
    // The customer's cap is derived from the per-address one by customer_allowance.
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

std::expected<SharedLimits::Admitted, SharedLimits::Refusal> SharedLimits::admit_connection(
    const std::optional<std::string>& address, const std::string& customer) {
  std::lock_guard lock(mutex_);
  std::optional<Places::Id> displaced;
  // At the cap a newcomer gets in only by taking a waiting place; without one it is refused before
  // any share is touched.
  if (open_connections.load() >= options.max_connections) {
    displaced = places_.to_make_room_for(customer);
    if (!displaced) return std::unexpected(Refusal::NoPlace);
  }
  if (address) {
    // crowded() still counts the connection about to be displaced. E.g. max 8 with 5 open is
    // crowded, so with shares 4 and 1 an address already holding one is refused.
    const std::size_t share = crowded() ? std::min(options.max_connections_per_address,
                                                   options.max_connections_per_address_crowded)
                                        : options.max_connections_per_address;
    if (!connections_.take(*address, 1, share)) return std::unexpected(Refusal::OverShare);
  }
  Admitted admitted{next_id_++, nullptr};
  if (displaced) {
    // The weak pointer is locked before release erases its entry; a connection already destroyed
    // yields null.
    admitted.displaced = counted_[*displaced].connection.lock();
    release(*displaced);
  }
  // open_connections is atomic so crowded() can read it without the lock, but it changes only
  // under the lock.
  ++open_connections;
  places_.open(admitted.id, customer);
  counted_.emplace(admitted.id, Counted{address, {}});
  return admitted;
}

void SharedLimits::release(Places::Id id) {
  const auto found = counted_.find(id);
  // An id already released, e.g. by displacement, is ignored, so a later release_connection for it
  // changes nothing.
  if (found == counted_.end()) return;
  places_.close(id);
  --open_connections;
  if (found->second.address) connections_.give_back(*found->second.address, 1);
  counted_.erase(found);
}

void SharedLimits::release_connection(Places::Id id) {
  std::lock_guard lock(mutex_);
  release(id);
}

void SharedLimits::start_waiting(Places::Id id, std::weak_ptr<PeerConnection> connection) {
  std::lock_guard lock(mutex_);
  const auto found = counted_.find(id);
  if (found == counted_.end()) return;
  found->second.connection = std::move(connection);
  // Stored so admit_connection can hand this connection to the newcomer that displaces it.
  places_.start_waiting(id);
}

bool SharedLimits::stop_waiting(Places::Id id) {
  std::lock_guard lock(mutex_);
  return places_.stop_waiting(id);
}

bool SharedLimits::room_can_be_made() {
  std::lock_guard lock(mutex_);
  return places_.any_waiting();
}

bool SharedLimits::reserve_body(const std::string& address, std::size_t bytes) {
  // One body of the largest size always fits an address's share.
  const std::size_t share = std::max(options.max_buffered_body_bytes_per_address, options.max_body_bytes);
  std::lock_guard lock(mutex_);
  // The total is checked first and the per-client take runs only if it passes, so a refusal
  // changes neither count.
  if (body_bytes_ + bytes > options.max_buffered_body_bytes || !body_bytes_held_.take(address, bytes, share)) {
    return false;
  }
  body_bytes_ += bytes;
  return true;
}

void SharedLimits::release_body(const std::string& address, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // The amount must match an earlier successful reserve_body for the same address.
  body_bytes_ -= bytes;
  body_bytes_held_.give_back(address, bytes);
}

}  // namespace harborvale::http::detail
