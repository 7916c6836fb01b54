#pragma once

// Nodes register again every 10 seconds with the same password, and hashing
// it each time would cost an Argon2 run per heartbeat. This remembers, per
// node, a keyed digest of the last password that was hashed and stored, and
// the hash made from it, so an unchanged password keeps its hash. The key is
// random per process and nothing of it is written anywhere; after a restart
// every password is hashed once again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "harborvale/passwords/verified_passwords.hpp"

namespace harborvale::nodes {

// Nodes remembered at most; beyond it the node that registered least
// recently is forgotten (it pays one Argon2 run at its next heartbeat).
inline constexpr std::size_t kMaxRememberedPasswords = 100000;

class RecentPasswords {
 public:
  RecentPasswords() : RecentPasswords(kMaxRememberedPasswords) {}
  explicit RecentPasswords(std::size_t capacity);

  // The hash stored for this node when `password` is the one it was made from.
  std::optional<std::string> stored_hash_for(std::uint64_t remote_id, std::string_view password) const;
  // Called at each of the node's registrations: it is now the most recent.
  void remember(std::uint64_t remote_id, std::string_view password, std::string phc);
  void forget(std::uint64_t remote_id);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  using Digest = passwords::PasswordDigester::Digest;
  Digest digest(std::uint64_t remote_id, std::string_view password) const;

  struct Entry {
    Digest digest;
    std::string phc;
    // Its place in `order_`.
    std::list<std::uint64_t>::iterator registered;
  };
  std::size_t capacity_;
  passwords::PasswordDigester digester_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  // Remote IDs, least recently registered first.
  std::list<std::uint64_t> order_;
};

}  // namespace harborvale::nodes
