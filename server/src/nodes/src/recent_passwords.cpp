/*
 * Remembers, for a bounded number of remote IDs, the PHC hash last stored for each one, together
 * with a digest of the ID and password rather than the password itself. entries_ maps each ID to
 * its digest, its PHC string and an iterator into order_. order_ lists the IDs from least to most
 * recently remembered: remember moves an ID to the end or appends it, evicting from the front when
 * full, and forget removes an ID from both containers. stored_hash_for returns the PHC only when
 * the given password digests to the stored value.
 */
#include "harborvale/nodes/recent_passwords.hpp"

#include <algorithm>
#include <iterator>

namespace harborvale::nodes {

// A capacity of 0 becomes 1. Otherwise the eviction branch in remember would run on an empty
// order_ and call front() on it.
RecentPasswords::RecentPasswords(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

RecentPasswords::Digest RecentPasswords::digest(std::uint64_t remote_id, std::string_view password) const {
  char id_bytes[8];
  // Writes the ID as 8 little-endian bytes whatever the host byte order, so ID 1 becomes 01 00 00
  // 00 00 00 00 00. Mixing the ID into the digest makes the same password under two IDs digest
  // differently.
  for (int i = 0; i < 8; ++i) id_bytes[i] = static_cast<char>(remote_id >> (8 * i));
  return digester_.digest(std::string_view(id_bytes, sizeof id_bytes), password);
}

std::optional<std::string> RecentPasswords::stored_hash_for(std::uint64_t remote_id,
                                                            std::string_view password) const {
  const auto it = entries_.find(remote_id);
  if (it == entries_.end()) return std::nullopt;
  const Digest wanted = digest(remote_id, password);
  // A wrong password gives the same empty result as an unknown ID.
  if (!passwords::PasswordDigester::equal(wanted, it->second.digest)) return std::nullopt;
  return it->second.phc;
}

void RecentPasswords::remember(std::uint64_t remote_id, std::string_view password, std::string phc) {
  if (const auto known = entries_.find(remote_id); known != entries_.end()) {
    // splice moves the existing list node to the back without invalidating it, so the registered
    // iterator stored in the entry stays valid.
    order_.splice(order_.end(), order_, known->second.registered);
    known->second.digest = digest(remote_id, password);
    known->second.phc = std::move(phc);
    return;
  }
  // Eviction happens only when a new ID is added. The front of order_ is the ID remembered least
  // recently.
  if (entries_.size() >= capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(remote_id);
  // prev(end) is the node that was just pushed, which forget and a later splice use to find this
  // ID's place in order_.
  entries_.emplace(remote_id, Entry{digest(remote_id, password), std::move(phc), std::prev(order_.end())});
}

void RecentPasswords::forget(std::uint64_t remote_id) {
  const auto found = entries_.find(remote_id);
  if (found == entries_.end()) return;
  // The list node is erased through the entry's iterator, and the entry is erased after it,
  // because that iterator lives inside the entry.
  order_.erase(found->second.registered);
  entries_.erase(found);
}

}  // namespace harborvale::nodes
