#pragma once

// Requests waiting for a password outcome from the pool, kept on the HTTP
// thread. Bounded in all and per client address, so that one address cannot
// take every place in the queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace harborvale::passwords {

// Threads that run Argon2; each run holds about 19 MiB while it lasts.
inline constexpr std::size_t kPasswordWorkers = 2;
// Requests waiting for or being given a password outcome, all addresses.
inline constexpr std::size_t kMaxPasswordJobs = 64;
// The same, from one client address.
inline constexpr std::size_t kMaxPasswordJobsPerAddress = 8;
// Password runs one request may ask for (a second only when what it checks
// changed while it waited).
inline constexpr std::size_t kMaxPasswordRounds = 2;
// The Retry-After of the 503 "server busy" given when there is no room.
inline constexpr std::chrono::seconds kBusyRetryAfter{1};

template <class Job>
class PasswordJobs {
 public:
  // Keeps the job under a new number; hands it back when there is no room
  // for it (in all, or for its address), or when it has had all its rounds.
  std::expected<std::uint64_t, Job> add(std::string address, std::size_t rounds_so_far, Job job) {
    auto& mine = per_address_[address];
    if (rounds_so_far >= kMaxPasswordRounds || jobs_.size() >= kMaxPasswordJobs ||
        mine >= kMaxPasswordJobsPerAddress) {
      if (mine == 0) per_address_.erase(address);
      return std::unexpected(std::move(job));
    }
    ++mine;
    const std::uint64_t number = ++last_number_;
    jobs_.emplace(number, Entry{std::move(address), std::move(job)});
    return number;
  }

  // The job kept under `number`, which is then forgotten.
  std::optional<Job> take(std::uint64_t number) {
    auto found = jobs_.find(number);
    if (found == jobs_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    jobs_.erase(found);
    if (auto count = per_address_.find(entry.address); count != per_address_.end() && --count->second == 0) {
      per_address_.erase(count);
    }
    return std::move(entry.job);
  }

  std::size_t size() const noexcept { return jobs_.size(); }

 private:
  struct Entry {
    std::string address;
    Job job;
  };
  std::unordered_map<std::uint64_t, Entry> jobs_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::uint64_t last_number_ = 0;
};

}  // namespace harborvale::passwords
