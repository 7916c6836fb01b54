#pragma once

// Right passwords recently verified, so that the owner of an account or a
// node who has just proved a password costs no password run the next time,
// however busy others keep the password threads. No password is kept: per
// stored hash (PHC text) only a keyed digest of the password is, under a key
// that is random per process and written nowhere, compared in constant time.
// A changed password has a new hash, so its old entry no longer matches.

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "harborvale/base/clock.hpp"

namespace harborvale::passwords {

// Hashes remembered at most; beyond it the least recently verified is
// forgotten (its owner pays one run at the next check).
inline constexpr std::size_t kMaxVerifiedPasswords = 10'000;
// How long a verified password is remembered after its last match.
inline constexpr std::chrono::hours kVerifiedPasswordLifetime{1};

// HMAC-SHA-256 of a target and a password under a key random per process.
class PasswordDigester {
 public:
  using Digest = std::array<unsigned char, 32>;
  PasswordDigester();
  Digest digest(std::string_view target, std::string_view password) const;
  static bool equal(const Digest& a, const Digest& b) noexcept;

 private:
  std::array<unsigned char, 32> key_{};
};

class VerifiedPasswords {
 public:
  explicit VerifiedPasswords(base::MonotonicClock clock = base::steady_now,
                             std::size_t capacity = kMaxVerifiedPasswords);

  // Whether `password` was verified against `phc` within the lifetime; a
  // match keeps it for another lifetime.
  bool matches(std::string_view phc, std::string_view password);
  // `password` was just verified against `phc`.
  void remember(std::string_view phc, std::string_view password);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Entry {
    PasswordDigester::Digest digest;
    Time verified;
    // Its place in `order_`.
    std::list<std::string>::iterator place;
  };
  void touch(std::unordered_map<std::string, Entry>::iterator entry);

  base::MonotonicClock clock_;
  std::size_t capacity_;
  PasswordDigester digester_;
  std::unordered_map<std::string, Entry> entries_;
  // Hashes, least recently verified first.
  std::list<std::string> order_;
};

}  // namespace harborvale::passwords
