#include "harborvale/passwords/password_queue.hpp"

#include <algorithm>
#include <iterator>

#include "harborvale/addresses/customer_key.hpp"

namespace harborvale::passwords {

using addresses::customer_allowance;

PasswordQueue::PasswordQueue(base::MonotonicClock clock)
    : clock_(clock),
      address_rate_({kPasswordRunsPerAddressPerMinute, kPasswordRunBurst}, kMaxPasswordRateAddresses, clock),
      customer_rate_({customer_allowance(kPasswordRunsPerAddressPerMinute), customer_allowance(kPasswordRunBurst)},
                     kMaxPasswordRateAddresses, clock),
      node_rate_({kNodeRunsPerMinute, kNodeRunBurst}, kMaxPasswordRateNodes, clock) {}

void PasswordQueue::Turns::push(const Job& job, std::uint64_t number) {
  Customer& customer = customers_[job.customer];
  if (customer.waiting.empty()) turns_.push_back(job.customer);
  auto& mine = customer.waiting[job.address];
  if (mine.empty()) customer.turns.push_back(job.address);
  mine.push_back(number);
}

std::optional<std::uint64_t> PasswordQueue::Turns::pop(const Spent& spent) {
  if (turns_.empty()) return std::nullopt;
  // The first in turn among those that have spent the least.
  auto next = turns_.begin();
  if (spent) {
    auto least = spent(*next);
    for (auto it = std::next(next); it != turns_.end(); ++it) {
      if (const auto its = spent(*it); its < least) {
        least = its;
        next = it;
      }
    }
  }
  std::string customer_key = std::move(*next);
  turns_.erase(next);
  auto customer = customers_.find(customer_key);
  std::string address = std::move(customer->second.turns.front());
  customer->second.turns.pop_front();
  auto mine = customer->second.waiting.find(address);
  const std::uint64_t number = mine->second.front();
  mine->second.pop_front();
  if (mine->second.empty()) {
    customer->second.waiting.erase(mine);
  } else {
    customer->second.turns.push_back(std::move(address));
  }
  if (customer->second.waiting.empty()) {
    customers_.erase(customer);
  } else {
    turns_.push_back(std::move(customer_key));
  }
  return number;
}

void PasswordQueue::Turns::remove(const Job& job, std::uint64_t number) {
  auto customer = customers_.find(job.customer);
  auto mine = customer->second.waiting.find(job.address);
  std::erase(mine->second, number);
  if (!mine->second.empty()) return;
  customer->second.waiting.erase(mine);
  std::erase(customer->second.turns, job.address);
  if (!customer->second.waiting.empty()) return;
  customers_.erase(customer);
  std::erase(turns_, job.customer);
}

std::optional<std::uint64_t> PasswordQueue::Turns::newest(const std::string& customer) const {
  const auto found = customers_.find(customer);
  if (found == customers_.end()) return std::nullopt;
  std::optional<std::uint64_t> newest;
  for (const auto& [address, numbers] : found->second.waiting) newest = std::max(newest.value_or(0), numbers.back());
  return newest;
}

std::size_t PasswordQueue::held(const std::unordered_map<std::string, std::size_t>& counts,
                                const std::string& key) const {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

// IPv4 counts in the customer tier too, where its own address's allowance
// always binds first; that keeps every client's spending on one scale.
std::optional<std::chrono::seconds> PasswordQueue::too_fast(const Job& job) const {
  if (job.node) return node_rate_.wait_for(std::to_string(*job.node));
  const auto address_wait = address_rate_.wait_for(job.address);
  const auto customer_wait = customer_rate_.wait_for(job.customer);
  if (!address_wait || !customer_wait) return address_wait ? address_wait : customer_wait;
  return std::max(*address_wait, *customer_wait);
}

void PasswordQueue::charge(const Job& job) {
  if (job.node) return node_rate_.take(std::to_string(*job.node));
  address_rate_.take(job.address);
  customer_rate_.take(job.customer);
}

void PasswordQueue::refund(const Job& job) {
  if (job.node) return node_rate_.give_back(std::to_string(*job.node));
  address_rate_.give_back(job.address);
  customer_rate_.give_back(job.customer);
}

std::expected<PasswordQueue::Admitted, PasswordQueue::Refused> PasswordQueue::add(
    const std::string& address, std::optional<std::uint64_t> proven_node, std::size_t rounds_so_far) {
  if (rounds_so_far >= kMaxPasswordRounds) return std::unexpected(Refused{});
  Job job{address, addresses::customer_key(address), proven_node ? kNodes : kGuesses, proven_node};
  if (auto wait = too_fast(job)) return std::unexpected(Refused{wait});
  // A node's runs are bounded by its rate, and its requests by the HTTP
  // connections its address may hold.
  if (job.lane == kGuesses && (held(address_guesses_, job.address) >= kMaxPasswordJobsPerAddress ||
                               held(customer_guesses_, job.customer) >= customer_allowance(kMaxPasswordJobsPerAddress))) {
    return std::unexpected(Refused{});
  }
  std::optional<std::uint64_t> displaced;
  if (jobs_.size() >= kMaxPasswordJobs) {
    displaced = displaceable_for(job.customer);
    if (!displaced) return std::unexpected(Refused{});
    give_back(*displaced);
  }
  charge(job);
  const std::uint64_t number = ++last_number_;
  if (job.lane == kGuesses) {
    note_asking(job.customer, true);
    ++address_guesses_[job.address];
    ++customer_guesses_[job.customer];
  }
  ++customer_jobs_[job.customer];
  lanes_[job.lane].push(job, number);
  jobs_.emplace(number, std::move(job));
  return Admitted{number, displaced};
}

std::optional<std::uint64_t> PasswordQueue::start_next() {
  if (running_ >= kPasswordWorkers) return std::nullopt;
  Turns& guesses = lanes_[kGuesses];
  Turns& nodes = lanes_[kNodes];
  const bool node_turn = !nodes.empty() && (guesses.empty() || guesses_since_node_run_ + 1 >= kNodeRunShare);
  const auto number =
      node_turn ? nodes.pop({}) : guesses.pop([this](const std::string& customer) { return asked(customer); });
  if (!number) return std::nullopt;
  guesses_since_node_run_ = node_turn ? 0 : guesses_since_node_run_ + 1;
  jobs_.at(*number).running = true;
  ++running_;
  return number;
}

std::chrono::steady_clock::duration PasswordQueue::asked(const std::string& customer) const {
  const auto now = clock_();
  // An IPv4 customer is its address, whose own allowance is the tighter:
  // spending it in full weighs as much as a /48 spending its own in full.
  const auto spent = std::max(address_rate_.whole_at(customer), customer_rate_.whole_at(customer)) - now;
  const auto found = asking_.find(customer);
  return spent + (found == asking_.end() ? std::chrono::steady_clock::duration::zero() : now - found->second.since);
}

void PasswordQueue::note_asking(const std::string& customer, bool starts) {
  const auto now = clock_();
  if (asking_.size() >= sweep_at_) {
    std::erase_if(asking_, [&](const auto& item) {
      return !customer_guesses_.contains(item.first) && now - item.second.last >= kPasswordIdleAfter;
    });
    sweep_at_ = std::max(2 * kMaxPasswordJobs, 2 * asking_.size());
  }
  auto [found, added] = asking_.try_emplace(customer, Asking{now, now});
  Asking& asking = found->second;
  if (starts && !added && !customer_guesses_.contains(customer) && now - asking.last >= kPasswordIdleAfter) {
    asking.since = now;
  }
  asking.last = now;
}

void PasswordQueue::finish(std::uint64_t number) { release(number, true); }

void PasswordQueue::give_back(std::uint64_t number) { release(number, false); }

void PasswordQueue::release(std::uint64_t number, bool ran) {
  const auto found = jobs_.find(number);
  if (found == jobs_.end()) return;
  const Job& job = found->second;
  if (job.running) {
    --running_;
  } else {
    lanes_[job.lane].remove(job, number);
  }
  if (!ran) refund(job);
  const auto drop = [](std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
    if (auto held = counts.find(key); --held->second == 0) counts.erase(held);
  };
  if (job.lane == kGuesses) {
    drop(address_guesses_, job.address);
    drop(customer_guesses_, job.customer);
    note_asking(job.customer, false);
  }
  drop(customer_jobs_, job.customer);
  jobs_.erase(found);
}

std::optional<std::uint64_t> PasswordQueue::displaceable_for(const std::string& customer) const {
  const std::size_t would_hold = held(customer_jobs_, customer) + 1;
  // Only a customer with a waiting job can give one up; a running one is
  // nearly done anyway.
  std::optional<std::uint64_t> chosen;
  std::size_t most = would_hold;
  for (const auto& [holder, jobs] : customer_jobs_) {
    if (jobs <= most) continue;
    std::optional<std::uint64_t> newest;
    for (const Turns& lane : lanes_) {
      if (auto n = lane.newest(holder)) newest = std::max(newest.value_or(0), *n);
    }
    if (!newest) continue;
    // Its newest: the one that would have waited longest anyway.
    chosen = newest;
    most = jobs;
  }
  return chosen;
}

}  // namespace harborvale::passwords
