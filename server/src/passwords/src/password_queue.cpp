#include "harborvale/passwords/password_queue.hpp"

#include <algorithm>

namespace harborvale::passwords {

PasswordQueue::PasswordQueue(base::MonotonicClock clock)
    : rate_({kPasswordRunsPerAddressPerMinute, kPasswordRunBurst}, kMaxPasswordRateAddresses, std::move(clock)) {}

std::expected<PasswordQueue::Admitted, PasswordQueue::Refused> PasswordQueue::add(const std::string& address,
                                                                                  std::size_t rounds_so_far) {
  if (rounds_so_far >= kMaxPasswordRounds) return std::unexpected(Refused{});
  if (auto wait = rate_.wait_for(address)) return std::unexpected(Refused{wait});
  const auto held = places_.find(address);
  if (held != places_.end() && held->second >= kMaxPasswordJobsPerAddress) return std::unexpected(Refused{});
  std::optional<std::uint64_t> displaced;
  if (jobs_.size() >= kMaxPasswordJobs) {
    displaced = displaceable_for(address);
    if (!displaced) return std::unexpected(Refused{});
    finish(*displaced);
  }
  rate_.take(address);
  const std::uint64_t number = ++last_number_;
  jobs_.emplace(number, Job{address});
  ++places_[address];
  auto& mine = waiting_[address];
  if (mine.empty()) turns_.push_back(address);
  mine.push_back(number);
  return Admitted{number, displaced};
}

std::optional<std::uint64_t> PasswordQueue::start_next() {
  if (running_ >= kPasswordWorkers || turns_.empty()) return std::nullopt;
  std::string address = std::move(turns_.front());
  turns_.pop_front();
  auto found = waiting_.find(address);
  const std::uint64_t number = found->second.front();
  found->second.pop_front();
  if (found->second.empty()) {
    waiting_.erase(found);
  } else {
    turns_.push_back(std::move(address));
  }
  jobs_.at(number).running = true;
  ++running_;
  return number;
}

void PasswordQueue::finish(std::uint64_t number) {
  const auto found = jobs_.find(number);
  if (found == jobs_.end()) return;
  const Job& job = found->second;
  if (job.running) {
    --running_;
  } else {
    forget_waiting(job.address, number);
  }
  if (auto held = places_.find(job.address); --held->second == 0) places_.erase(held);
  jobs_.erase(found);
}

void PasswordQueue::forget_waiting(const std::string& address, std::uint64_t number) {
  auto found = waiting_.find(address);
  std::erase(found->second, number);
  if (!found->second.empty()) return;
  waiting_.erase(found);
  std::erase(turns_, address);
}

std::optional<std::uint64_t> PasswordQueue::displaceable_for(const std::string& address) const {
  const auto mine = places_.find(address);
  const std::size_t would_hold = (mine == places_.end() ? 0 : mine->second) + 1;
  // Only addresses with a waiting job can give one up; a running one is
  // nearly done anyway.
  const std::string* most = nullptr;
  std::size_t most_places = 0;
  for (const auto& [holder, jobs] : waiting_) {
    const std::size_t places = places_.at(holder);
    if (places > most_places) {
      most = &holder;
      most_places = places;
    }
  }
  if (most == nullptr || most_places <= would_hold) return std::nullopt;
  // Its newest: the one that would have waited longest anyway.
  return waiting_.at(*most).back();
}

}  // namespace harborvale::passwords
