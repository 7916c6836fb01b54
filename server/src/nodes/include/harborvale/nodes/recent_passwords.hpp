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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace harborvale::nodes {

// Nodes remembered at most; beyond it the memory starts afresh.
inline constexpr std::size_t kMaxRememberedPasswords = 100000;

class RecentPasswords {
 public:
  RecentPasswords();

  // The hash stored for this node when `password` is the one it was made from.
  std::optional<std::string> stored_hash_for(std::uint64_t remote_id, std::string_view password) const;
  void remember(std::uint64_t remote_id, std::string_view password, std::string phc);
  void forget(std::uint64_t remote_id);

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest digest(std::uint64_t remote_id, std::string_view password) const;

  struct Entry {
    Digest digest;
    std::string phc;
  };
  std::array<unsigned char, 32> key_{};
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace harborvale::nodes
