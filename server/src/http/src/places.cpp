/*
 * Keeps two tables in step: each open connection's customer and, while it waits, its turn; and for
 * each customer, how many places it holds and its waiting connections ordered by turn. open adds a
 * held place. start_waiting and stop_waiting move a connection into and out of its customer's
 * waiting map and the overall waiting count, and close undoes both. to_make_room_for only reads
 * these tables to pick whose place a newcomer takes.
 */
#include "places.hpp"

namespace harborvale::http::detail {

void Places::open(Id id, const std::string& customer) {
  // Every place starts out not waiting; a customer's entry is created by its first open.
  connections_[id] = Connection{customer, std::nullopt};
  ++customers_[customer].held;
}

bool Places::close(Id id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  const auto customer = customers_.find(found->second.customer);
  if (found->second.waiting_since) {
    customer->second.waiting.erase(*found->second.waiting_since);
    --waiting_;
  }
  // A customer holding nothing is forgotten, so the table grows only with what is held.
  if (--customer->second.held == 0) customers_.erase(customer);
  connections_.erase(found);
  return true;
}

void Places::start_waiting(Id id) {
  const auto found = connections_.find(id);
  // A connection already waiting keeps its earlier turn, so a second call does not send it to the
  // back.
  if (found == connections_.end() || found->second.waiting_since) return;
  // Turns only grow, so each customer's waiting map begins with its longest-waiting connection.
  const std::uint64_t turn = next_turn_++;
  found->second.waiting_since = turn;
  customers_[found->second.customer].waiting.emplace(turn, id);
  ++waiting_;
}

bool Places::stop_waiting(Id id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  if (found->second.waiting_since) {
    customers_[found->second.customer].waiting.erase(*found->second.waiting_since);
    found->second.waiting_since.reset();
    --waiting_;
  }
  return true;
}

std::optional<Places::Id> Places::to_make_room_for(const std::string& customer) const {
  const Customer* most = nullptr;
  for (const auto& [key, candidate] : customers_) {
    if (candidate.waiting.empty()) continue;
    // Picks the customer holding the most places among those with one waiting; on a tie, the one
    // whose oldest waiter has the smaller turn. E.g. A holds 2 waiting since turn 5 and B holds 2
    // waiting since turn 3: B is picked.
    if (!most || candidate.held > most->held ||
        (candidate.held == most->held && candidate.waiting.begin()->first < most->waiting.begin()->first)) {
      most = &candidate;
    }
  }
  if (!most) return std::nullopt;
  // E.g. a newcomer holding 1 against that customer's 2 takes its oldest waiter; holding 2 or
  // more, it falls through.
  if (held_by(customer) < most->held) return most->waiting.begin()->second;
  // One that holds as many as anyone makes room among its own.
  const auto own = customers_.find(customer);
  // A customer holding as many with nothing of its own waiting gets no room, even when another
  // customer has a waiter.
  if (own == customers_.end() || own->second.waiting.empty()) return std::nullopt;
  return own->second.waiting.begin()->second;
}

std::size_t Places::held_by(const std::string& customer) const {
  const auto found = customers_.find(customer);
  return found == customers_.end() ? 0 : found->second.held;
}

}  // namespace harborvale::http::detail
