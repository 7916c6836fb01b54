/*
 * Decides which password runs are admitted and in what order they start. add checks the round cap,
 * the per node, address, customer and target rates, and the caps on waiting guess jobs. It may
 * displace another customer's waiting job when the table is full, and it charges the rates and
 * puts the job in its lane by turn. start_next picks from the node or guess lane within the worker
 * limit. finish ends a run that ran, while give_back also refunds its charges. Guess jobs are
 * deferred by how much their customer has spent and for how long it has kept asking.
 */
#include "harborvale/passwords/password_queue.hpp"

#include <algorithm>

#include "harborvale/addresses/customer_key.hpp"

namespace harborvale::passwords {

using addresses::customer_allowance;

PasswordQueue::PasswordQueue(base::MonotonicClock clock)
    : clock_(clock),
      address_rate_({kPasswordRunsPerAddressPerMinute, kPasswordRunBurst}, kMaxPasswordRateAddresses, clock),
      customer_rate_({customer_allowance(kPasswordRunsPerAddressPerMinute), customer_allowance(kPasswordRunBurst)},
                     kMaxPasswordRateAddresses, clock),
      target_rate_({kPasswordRunsPerTargetPerMinute, kPasswordRunBurstPerTarget}, kMaxPasswordRateTargets, clock),
      node_rate_({kNodeRunsPerMinute, kNodeRunBurst}, kMaxPasswordRateNodes, clock) {}

std::size_t PasswordQueue::held(const std::unordered_map<std::string, std::size_t>& counts,
                                const std::string& key) const {
  const auto found = counts.find(key);
  // Count maps hold only positive counts; a missing key means zero.
  return found == counts.end() ? 0 : found->second;
}

// IPv4 counts in the customer tier too, where its own address's allowance
// always binds first; that keeps every client's spending on one scale.
std::optional<std::chrono::seconds> PasswordQueue::too_fast(const Job& job) const {
  // A proven node's run is judged only by its node's rate.
  if (job.node) return node_rate_.wait_for(std::to_string(*job.node));
  const auto address_wait = address_rate_.wait_for(job.address);
  const auto customer_wait = customer_rate_.wait_for(job.customer);
  // With one wait missing, the other, possibly missing too, is the answer; a run is refused only
  // when some rate is out.
  if (!address_wait || !customer_wait) return address_wait ? address_wait : customer_wait;
  return std::max(*address_wait, *customer_wait);
}

void PasswordQueue::charge(Job& job) {
  if (job.node) {
    // What each take returns is kept in charged, so refund gives back exactly what was taken.
    job.charged.node = node_rate_.take(std::to_string(*job.node));
    return;
  }
  job.charged.address = address_rate_.take(job.address);
  job.charged.customer = customer_rate_.take(job.customer);
  if (job.target) job.charged.target = target_rate_.take(*job.target);
}

void PasswordQueue::refund(const Job& job) {
  if (job.node) return node_rate_.give_back(std::to_string(*job.node), job.charged.node);
  address_rate_.give_back(job.address, job.charged.address);
  customer_rate_.give_back(job.customer, job.charged.customer);
  if (job.target) target_rate_.give_back(*job.target, job.charged.target);
}

std::expected<PasswordQueue::Admitted, PasswordQueue::Refused> PasswordQueue::add(
    const std::string& address, std::optional<std::uint64_t> proven_node, std::size_t rounds_so_far,
    const std::optional<PasswordTarget>& target) {
  // Past the round limit, a request is refused without any wait to report.
  if (rounds_so_far >= kMaxPasswordRounds) return std::unexpected(Refused{});
  Job job{.address = address,
          .customer = addresses::customer_key(address),
          .lane = proven_node ? kNodes : kGuesses,
          .node = proven_node,
          .target = std::nullopt};
  // Node runs are not charged to a target.
  if (target && !proven_node) job.target = target->key();
  if (auto wait = too_fast(job)) return std::unexpected(Refused{wait});
  if (job.target) {
    if (auto wait = target_rate_.wait_for(*job.target)) return std::unexpected(Refused{wait, target->kind});
  }
  // A node's runs are bounded by its rate, and its requests by the HTTP
  // connections its address may hold.
  if (job.lane == kGuesses && (held(address_guesses_, job.address) >= kMaxPasswordJobsPerAddress ||
                               held(customer_guesses_, job.customer) >= customer_allowance(kMaxPasswordJobsPerAddress))) {
    // Caps on the guess jobs an address and its customer may hold at once, waiting or running.
    return std::unexpected(Refused{});
  }
  std::optional<std::uint64_t> displaced;
  // At the job limit, a waiting job of a customer holding more jobs is given back to make room.
  // Its number is returned so its owner can be told.
  if (jobs_.size() >= kMaxPasswordJobs) {
    displaced = displaceable_for(job.customer);
    if (!displaced) return std::unexpected(Refused{});
    give_back(*displaced);
  }
  // Charges come only after every check has passed, so a refused request costs nothing.
  charge(job);
  // Numbers rise, so equal turns in a lane start in order of arrival.
  const std::uint64_t number = ++last_number_;
  const auto now = clock_();
  job.turn = now;
  if (job.lane == kGuesses) {
    note_asking(job.customer, true);
    // A node job's turn stays now; only guesses are deferred.
    job.turn += deferral(job.customer);
    ++address_guesses_[job.address];
    ++customer_guesses_[job.customer];
  }
  ++customer_jobs_[job.customer];
  waiting_of_[job.customer].insert(number);
  // Lanes are keyed by turn then number, so begin() is the earliest turn.
  lanes_[job.lane].emplace(job.turn, number);
  jobs_.emplace(number, std::move(job));
  return Admitted{number, displaced};
}

std::optional<std::uint64_t> PasswordQueue::start_next() {
  if (running_ >= kPasswordWorkers) return std::nullopt;
  auto& guesses = lanes_[kGuesses];
  auto& nodes = lanes_[kNodes];
  // With both lanes busy, a node run starts once kNodeRunShare - 1 guess runs have started since
  // the last one. For example, with a share of 4, three guesses go, then a node. An empty guess
  // lane lets nodes go at once.
  const bool node_turn = !nodes.empty() && (guesses.empty() || guesses_since_node_run_ + 1 >= kNodeRunShare);
  auto& lane = node_turn ? nodes : guesses;
  if (lane.empty()) return std::nullopt;
  const std::uint64_t number = lane.begin()->second;
  lane.erase(lane.begin());
  guesses_since_node_run_ = node_turn ? 0 : guesses_since_node_run_ + 1;
  Job& job = jobs_.at(number);
  job.running = true;
  auto waiting = waiting_of_.find(job.customer);
  // Once started, a job can no longer be displaced.
  waiting->second.erase(number);
  if (waiting->second.empty()) waiting_of_.erase(waiting);
  ++running_;
  return number;
}

// An IPv4 customer is its address, whose own allowance is the tighter:
// spending it in full weighs as much as a /48 spending its own in full.
std::chrono::steady_clock::duration PasswordQueue::deferral(const std::string& customer) const {
  const auto now = clock_();
  // How long until both of the customer's rate allowances would be whole again.
  const auto spent = std::max(address_rate_.whole_at(customer), customer_rate_.whole_at(customer)) - now;
  const auto found = asking_.find(customer);
  // Time spent so far plus how long the customer has kept asking without an idle gap.
  const auto asked = spent + (found == asking_.end() ? std::chrono::steady_clock::duration::zero() : now - found->second.since);
  // The time one person's kPasswordRunsOfAPerson runs take to refill at the address rate. For
  // example, 3 runs at 6 per minute give 30 s.
  const auto a_persons = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)) *
                         static_cast<std::int64_t>(kPasswordRunsOfAPerson) /
                         static_cast<std::int64_t>(kPasswordRunsPerAddressPerMinute);
  // Only asking beyond one person's share is deferred. With that 30 s share, 50 s asked defers by
  // 20 s, and the result never exceeds kMaxPasswordDeferral.
  return std::clamp<std::chrono::steady_clock::duration>(asked - a_persons, std::chrono::steady_clock::duration::zero(),
                                                         kMaxPasswordDeferral);
}

void PasswordQueue::note_asking(const std::string& customer, bool starts) {
  const auto now = clock_();
  // Customers with no guess jobs who have been idle long enough are swept. The next sweep waits
  // for twice the survivors, but no fewer than 2 * kMaxPasswordJobs, so sweeps stay rare.
  if (asking_.size() >= sweep_at_) {
    std::erase_if(asking_, [&](const auto& item) {
      return !customer_guesses_.contains(item.first) && now - item.second.last >= kPasswordIdleAfter;
    });
    sweep_at_ = std::max(2 * kMaxPasswordJobs, 2 * asking_.size());
  }
  auto [found, added] = asking_.try_emplace(customer, Asking{now, now});
  Asking& asking = found->second;
  // A streak restarts only when a new job arrives after an idle gap with no guess job held. add
  // calls this before counting the new job, so it does not see itself.
  if (starts && !added && !customer_guesses_.contains(customer) && now - asking.last >= kPasswordIdleAfter) {
    asking.since = now;
  }
  asking.last = now;
}

void PasswordQueue::finish(std::uint64_t number) { release(number, true); }

void PasswordQueue::give_back(std::uint64_t number) { release(number, false); }

void PasswordQueue::release(std::uint64_t number, bool ran) {
  const auto found = jobs_.find(number);
  // An unknown or already released number does nothing.
  if (found == jobs_.end()) return;
  const Job& job = found->second;
  if (job.running) {
    --running_;
  } else {
    lanes_[job.lane].erase({job.turn, number});
    auto waiting = waiting_of_.find(job.customer);
    waiting->second.erase(number);
    if (waiting->second.empty()) waiting_of_.erase(waiting);
  }
  // Only a run that never happened is refunded.
  if (!ran) refund(job);
  const auto drop = [](std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
    // The key must be present; a count reaching zero is erased, so maps hold only customers with
    // jobs.
    if (auto held = counts.find(key); --held->second == 0) counts.erase(held);
  };
  if (job.lane == kGuesses) {
    drop(address_guesses_, job.address);
    drop(customer_guesses_, job.customer);
    // Called after the counts drop, so a customer left with no guess jobs can be swept later.
    note_asking(job.customer, false);
  }
  drop(customer_jobs_, job.customer);
  jobs_.erase(found);
}

std::optional<std::uint64_t> PasswordQueue::displaceable_for(const std::string& customer) const {
  // Only a customer with a waiting job can give one up; a running one is
  // nearly done anyway.
  std::optional<std::uint64_t> chosen;
  // A holder must have at least two more jobs than the asker holds. Asker at 1 can take from 3 but
  // not from 2, so taking never reverses who holds more. The asker itself never qualifies.
  std::size_t most = held(customer_jobs_, customer) + 1;
  for (const auto& [holder, numbers] : waiting_of_) {
    const std::size_t jobs = held(customer_jobs_, holder);
    // Among qualifying holders, the one with the most jobs wins; a tie keeps the one met first.
    if (jobs <= most) continue;
    // Its newest: the one that would have waited longest anyway.
    chosen = *numbers.rbegin();
    most = jobs;
  }
  return chosen;
}

}  // namespace harborvale::passwords
