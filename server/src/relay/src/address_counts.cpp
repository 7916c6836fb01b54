/*
 * Counts connections, unfinished handshakes and host connections per client address key and, where
 * the customer key differs, per customer as well, all under one mutex. admit and admit_host check
 * every tier against its cap before counting anything, then count under all tiers at once, so a
 * refusal changes no count. The places they return are shared_ptr<void> whose deleters take the
 * same keys back off when the last copy goes. An entry whose three counts are all zero is erased.
 */
#include "address_counts.hpp"

#include <fmt/format.h>

#include "harborvale/addresses/customer_key.hpp"

namespace harborvale::relay {

namespace {

std::vector<std::string> keys_of(const auto& tiers) {
  std::vector<std::string> keys;
  for (const auto& tier : tiers) keys.push_back(tier.key);
  return keys;
}

}  // namespace

AddressCounts::AddressCounts(std::size_t max_connections, std::size_t max_handshakes, std::size_t max_hosts)
    : max_connections_(max_connections), max_handshakes_(max_handshakes), max_hosts_(max_hosts) {}

std::vector<AddressCounts::Tier> AddressCounts::tiers(const std::string& address, std::size_t per_address) const {
  std::vector<Tier> tiers{{address, per_address}};
  // A second tier is added only when the customer key differs from the address; otherwise the
  // connection counts once, under the address.
  if (auto customer = addresses::customer_key(address); customer != address) {
    tiers.push_back({std::move(customer), addresses::customer_allowance(per_address)});
  }
  return tiers;
}

const AddressCounts::Tier* AddressCounts::full_tier(const std::vector<Tier>& tiers, Field which) {
  for (const auto& tier : tiers) {
    const auto found = counts_.find(tier.key);
    // An address without an entry has nothing counted, so it is never reported full.
    if (found != counts_.end() && found->second.*which >= tier.most) return &tier;
  }
  return nullptr;
}

std::expected<AddressCounts::Places, std::string> AddressCounts::admit(const std::string& address) {
  const auto connection_tiers = tiers(address, max_connections_);
  const auto handshake_tiers = tiers(address, max_handshakes_);
  {
    std::lock_guard lock(mutex_);
    if (const auto* full = full_tier(connection_tiers, &Count::connections)) {
      return std::unexpected(fmt::format("too many connections from {}", full->key));
    }
    if (const auto* full = full_tier(handshake_tiers, &Count::handshakes)) {
      return std::unexpected(fmt::format("too many unfinished handshakes from {}", full->key));
    }
    // Both tier lists have the same keys, since keys depend only on the address, so both fields
    // are counted under the connection tiers' keys.
    for (const auto& tier : connection_tiers) {
      auto& count = counts_[tier.key];
      ++count.connections;
      ++count.handshakes;
    }
  }
  const auto keys = keys_of(connection_tiers);
  return Places{place(keys, &Count::connections), place(keys, &Count::handshakes), address};
}

std::expected<AddressCounts::HostPlace, std::string> AddressCounts::admit_host(const std::string& address,
                                                                               bool own_id_there) {
  const auto host_tiers = tiers(address, max_hosts_);
  bool over_bound = false;
  {
    std::lock_guard lock(mutex_);
    if (const auto* full = full_tier(host_tiers, &Count::hosts)) {
      if (!own_id_there) return std::unexpected(fmt::format("too many parked hosts from {}", full->key));
      // Counted past the cap anyway: with a cap of 256 and 256 counted, the count becomes 257.
      over_bound = true;
    }
    for (const auto& tier : host_tiers) ++counts_[tier.key].hosts;
  }
  return HostPlace{place(keys_of(host_tiers), &Count::hosts), over_bound};
}

std::shared_ptr<void> AddressCounts::place(std::vector<std::string> keys, Field which) {
  // The deleter runs once, when the last copy is dropped, even for a null pointer; holding `self`
  // keeps the counts alive until then, so the object must be owned by a shared_ptr.
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), keys = std::move(keys), which](void*) {
    self->release(keys, which);
  });
}

void AddressCounts::release(const std::vector<std::string>& keys, Field which) {
  std::lock_guard lock(mutex_);
  for (const auto& key : keys) {
    const auto it = counts_.find(key);
    // A key with no entry left is skipped rather than recreated.
    if (it == counts_.end()) continue;
    --(it->second.*which);
    forget_if_unused(key);
  }
}

void AddressCounts::forget_if_unused(const std::string& key) {
  const auto it = counts_.find(key);
  if (it != counts_.end() && it->second.connections == 0 && it->second.handshakes == 0 && it->second.hosts == 0) {
    counts_.erase(it);
  }
}

}  // namespace harborvale::relay
