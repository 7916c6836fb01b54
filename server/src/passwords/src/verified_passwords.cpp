/*
 * Remembers, for each stored password hash, a keyed digest of a password recently verified against
 * it, so a later check can skip the costly run. Entries sit in a hash map keyed by the hash text
 * and in a list from least to most recently verified. Each entry holds its list position, so a
 * match or a new verify moves it to the back and eviction takes the front. An entry past its
 * lifetime is dropped when it is looked up.
 */
#include "harborvale/passwords/verified_passwords.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iterator>

#include "harborvale/base/fault.hpp"

namespace harborvale::passwords {

PasswordDigester::PasswordDigester() {
  // A key the process cannot draw at random is treated as an internal fault.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    base::internal_fault("random source failed for the password memory key");
  }
}

PasswordDigester::Digest PasswordDigester::digest(std::string_view target, std::string_view password) const {
  Digest out{};
  // The target's length first, so that no target and password run together
  // as another pair.
  std::string input;
  const std::uint64_t length = target.size();
  // Eight bytes of the length, lowest first. A 5 byte target starts the input with 05 then seven
  // zero bytes.
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(length >> (8 * i)));
  input.append(target);
  input.append(password);
  unsigned int written = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(input.data()),
           input.size(), out.data(), &written) == nullptr ||
      written != out.size()) {
    base::internal_fault("HMAC-SHA-256 failed");
  }
  // The buffer held the password in clear, so it is wiped before release.
  OPENSSL_cleanse(input.data(), input.size());
  return out;
}

bool PasswordDigester::equal(const Digest& a, const Digest& b) noexcept {
  // The compare takes the same time whatever bytes differ.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

VerifiedPasswords::VerifiedPasswords(base::MonotonicClock clock, std::size_t capacity)
    : clock_(std::move(clock)), capacity_(std::max<std::size_t>(capacity, 1)) {}

void VerifiedPasswords::touch(std::unordered_map<std::string, Entry>::iterator entry) {
  // Moving the node keeps every stored list iterator valid.
  order_.splice(order_.end(), order_, entry->second.place);
  entry->second.verified = clock_();
}

bool VerifiedPasswords::matches(std::string_view phc, std::string_view password) {
  const auto found = entries_.find(std::string(phc));
  if (found == entries_.end()) return false;
  // The lifetime counts from the last match, since touch resets the time.
  if (clock_() - found->second.verified >= kVerifiedPasswordLifetime) {
    order_.erase(found->second.place);
    entries_.erase(found);
    return false;
  }
  // A wrong password neither refreshes nor drops the entry.
  if (!PasswordDigester::equal(digester_.digest(phc, password), found->second.digest)) return false;
  touch(found);
  return true;
}

void VerifiedPasswords::remember(std::string_view phc, std::string_view password) {
  std::string key(phc);
  if (const auto known = entries_.find(key); known != entries_.end()) {
    // A new password verified against the same hash replaces the digest.
    known->second.digest = digester_.digest(phc, password);
    touch(known);
    return;
  }
  if (entries_.size() >= capacity_) {
    // The front is the least recently verified; the map entry goes by key before the list node
    // that holds it.
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  entries_.emplace(std::move(key), Entry{digester_.digest(phc, password), clock_(), std::prev(order_.end())});
}

}  // namespace harborvale::passwords
