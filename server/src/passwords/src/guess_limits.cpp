/*
 * Limits password guessing by counting failures per key in FailureCounter tables, where a key may
 * fail a set number of times for free and each further failure sets a lock that doubles up to a
 * ceiling. GuessLimit keeps five such tables: per target (subject), per subject and address pair,
 * per address and, when the address belongs to a wider customer, per subject and customer pair and
 * per customer. failed feeds every table that applies, wait_for reports the longest wait that
 * applies, and succeeded tells only the pair tables.
 */
#include "harborvale/passwords/guess_limits.hpp"

#include <algorithm>

#include "harborvale/addresses/customer_key.hpp"

namespace harborvale::passwords {

std::optional<std::chrono::seconds> FailureCounter::wait_for(const std::string& key) const {
  const auto found = entries_.find(key);
  // A key with no entry has never failed, or has been forgotten.
  if (found == entries_.end()) return std::nullopt;
  const auto now = clock_();
  // A lock that has run out leaves the entry and its count in place, so the next failure doubles
  // from there.
  if (now >= found->second.locked_until) return std::nullopt;
  // Rounded up, so that a client that waits as told finds the wait over.
  const auto left = std::chrono::ceil<std::chrono::seconds>(found->second.locked_until - now);
  return std::max(left, std::chrono::seconds(1));
}

bool FailureCounter::has_failed(const std::string& key) const {
  const auto found = entries_.find(key);
  // True until the entry would be forgotten, even when it holds no lock.
  return found != entries_.end() && clock_() < forgotten_at(found->second);
}

void FailureCounter::failed(const std::string& key) {
  const auto now = clock_();
  auto found = entries_.find(key);
  // An entry past its forgetting time counts as gone, so this failure starts a fresh count.
  if (found != entries_.end() && forgotten_at(found->second) <= now) {
    entries_.erase(found);
    found = entries_.end();
  }
  if (found == entries_.end()) {
    // Room is made before inserting, so the table never grows past kMaxGuessKeys.
    make_room(now);
    found = entries_.emplace(key, Entry{0, now, now}).first;
  }
  Entry& entry = found->second;
  ++entry.failures;
  // Failures below the free count set no lock.
  if (entry.failures < rule_.free_failures) return;
  // With free_failures of 5, the fifth failure gives 0 doublings and waits kFirstWait, the sixth
  // waits twice that and the seventh four times. The cap of 16 keeps the shift small before
  // kLongestWait clamps the result.
  const std::size_t doublings = std::min<std::size_t>(entry.failures - rule_.free_failures, 16);
  const auto wait = std::min<std::chrono::seconds>(kFirstWait * (std::int64_t{1} << doublings), kLongestWait);
  entry.locked_until = now + wait;
}

FailureCounter::Time FailureCounter::forgotten_at(const Entry& entry) const {
  // Below the free count, an entry is forgotten a window after its first failure; once locked, a
  // window after its lock ends.
  return entry.failures < rule_.free_failures ? entry.first_failure + rule_.window : entry.locked_until + rule_.window;
}

void FailureCounter::make_room(Time now) {
  // Forgotten entries are dropped first. If the table is still full, the entry that would be
  // forgotten soonest goes, so the longest locks stay.
  if (entries_.size() < kMaxGuessKeys) return;
  std::erase_if(entries_, [&](const auto& item) { return forgotten_at(item.second) <= now; });
  if (entries_.size() < kMaxGuessKeys) return;
  entries_.erase(std::min_element(entries_.begin(), entries_.end(), [this](const auto& a, const auto& b) {
    return forgotten_at(a.second) < forgotten_at(b.second);
  }));
}

std::string GuessLimit::pair_key(const std::string& subject, const std::string& address) {
  // An address never holds a line feed, so the last one splits the key.
  return subject + '\n' + address;
}

namespace {

// The customer of `address` when it is not the address itself.
std::optional<std::string> wider_customer(const std::string& address) {
  // When the customer key is the address itself, the customer tables would only repeat the address
  // tables, so they are skipped.
  auto customer = addresses::customer_key(address);
  if (customer == address) return std::nullopt;
  return customer;
}

}  // namespace

GuessLimit::GuessLimit(const base::MonotonicClock& clock)
    : subjects_(clock, {kFreeFailuresPerSubject, kFailureWindow}),
      pairs_(clock, {kFreeFailures, kPairMemory}),
      addresses_(clock),
      customer_pairs_(clock, {addresses::customer_allowance(kFreeFailures), kPairMemory}),
      customers_(clock, {addresses::customer_allowance(kFreeFailures), kFailureWindow}) {}

std::optional<std::chrono::seconds> GuessLimit::wait_for(const std::string& subject, const std::string& address) const {
  const std::string pair = pair_key(subject, address);
  std::optional<std::chrono::seconds> longest;
  const auto consider = [&](std::optional<std::chrono::seconds> wait) {
    if (wait && (!longest || *wait > *longest)) longest = wait;
  };
  consider(addresses_.wait_for(address));
  consider(pairs_.wait_for(pair));
  // The target's own wait binds only addresses that have failed at it and are not yet forgotten,
  // so a stranger with the right password is not held back.
  bool has_failed_here = pairs_.has_failed(pair);
  if (const auto customer = wider_customer(address)) {
    const std::string customer_pair = pair_key(subject, *customer);
    consider(customers_.wait_for(*customer));
    consider(customer_pairs_.wait_for(customer_pair));
    has_failed_here = has_failed_here || customer_pairs_.has_failed(customer_pair);
  }
  // The subject's wait is only considered when this address, or its customer, has a live failure
  // at this target.
  if (has_failed_here) consider(subjects_.wait_for(subject));
  return longest;
}

void GuessLimit::failed(const std::string& subject, const std::string& address) {
  // Every tier counts the failure, so spreading guesses over targets or over a customer's
  // addresses still fills some count.
  subjects_.failed(subject);
  pairs_.failed(pair_key(subject, address));
  addresses_.failed(address);
  if (const auto customer = wider_customer(address)) {
    customer_pairs_.failed(pair_key(subject, *customer));
    customers_.failed(*customer);
  }
}

void GuessLimit::succeeded(const std::string& subject, const std::string& address) {
  // The subject, address and customer counts are left alone, so getting into one's own target does
  // not clear guesses made elsewhere.
  pairs_.succeeded(pair_key(subject, address));
  if (const auto customer = wider_customer(address)) customer_pairs_.succeeded(pair_key(subject, *customer));
}

}  // namespace harborvale::passwords
