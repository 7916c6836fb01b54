/*
 * Keeps unused tickets in one map. Each ticket is linked by a pointer to its key into the age list
 * and into its client's and customer's lists, and by_count_ orders customers by count. Every
 * public call first sweeps expired tickets, oldest first. issue and drop keep all these structures
 * in step.
 */
#include "harborvale/admission/ticket_store.hpp"

#include <stdexcept>

#include "harborvale/addresses/customer_key.hpp"

namespace harborvale::admission {
namespace {

std::chrono::seconds seconds_until(std::chrono::steady_clock::time_point when,
                                   std::chrono::steady_clock::time_point now) {
  // Rounded up, at least 1: 5.2 s left gives 6, and a time already due gives 1.
  const auto left = std::chrono::ceil<std::chrono::seconds>(when - now);
  return std::max(left, std::chrono::seconds(1));
}

}  // namespace

std::optional<TicketRefusal> TicketStore::refusal(std::string_view client_key, TimePoint now) {
  drop_expired(now);
  const std::string client(client_key);
  return judge(client, addresses::customer_key(client), now).refused;
}

std::expected<void, TicketRefusal> TicketStore::issue(std::string text, std::uint64_t remote_id,
                                                      std::string_view client_key, TimePoint now) {
  drop_expired(now);
  const std::string client(client_key);
  const std::string customer = addresses::customer_key(client);
  const Verdict verdict = judge(client, customer, now);
  if (verdict.refused) return std::unexpected(*verdict.refused);
  if (verdict.make_room) {
    // by_count_ is non-empty, since the store is full; its last pair is the customer holding the
    // most, the greatest key winning ties, and its oldest ticket goes.
    const TicketList& richest = customers_.find(by_count_.rbegin()->second)->second;
    drop(tickets_.find(*richest.front()));
  }

  const auto [entry, inserted] = tickets_.try_emplace(std::move(text));
  // 192 random bits do not repeat within a minute; a repeat would hand one
  // ticket to two viewers.
  if (!inserted) throw std::logic_error("ticket issued twice");
  const std::string* key = &entry->first;
  Ticket& ticket = entry->second;
  ticket.remote_id = remote_id;
  ticket.expires = now + kTicketLifetime;
  ticket.age = ages_.insert(ages_.end(), key);

  // Pointers to map elements survive rehashing, which Ticket's holder pointers depend on.
  auto& holder = *clients_.try_emplace(client).first;
  ticket.client = &holder;
  ticket.in_client = holder.second.insert(holder.second.end(), key);
  auto& owner = *customers_.try_emplace(customer).first;
  // The size before insertion lets recount remove the old (count, key) pair.
  const std::size_t before = owner.second.size();
  ticket.customer = &owner;
  ticket.in_customer = owner.second.insert(owner.second.end(), key);
  recount(owner, before);
  return {};
}

bool TicketStore::valid(std::string_view text, std::uint64_t remote_id, TimePoint now) {
  drop_expired(now);
  const auto found = tickets_.find(std::string(text));
  return found != tickets_.end() && found->second.remote_id == remote_id;
}

bool TicketStore::use(std::string_view text, std::uint64_t remote_id, TimePoint now) {
  drop_expired(now);
  const auto found = tickets_.find(std::string(text));
  if (found == tickets_.end() || found->second.remote_id != remote_id) return false;
  drop(found);
  return true;
}

TicketStore::Verdict TicketStore::judge(const std::string& client_key, const std::string& customer_key,
                                        TimePoint now) const {
  const auto full = [&](const Holders& holders, const std::string& key,
                        std::size_t allowance) -> std::optional<TicketRefusal> {
    const auto found = holders.find(key);
    if (found == holders.end() || found->second.size() < allowance) return std::nullopt;
    // Holder lists are oldest first, so the front's expiry is when a place frees.
    const auto oldest = tickets_.find(*found->second.front())->second.expires;
    return TicketRefusal{TicketRefusal::Kind::ClientFull, seconds_until(oldest, now)};
  };
  if (auto refused = full(clients_, client_key, kMaxTicketsPerClient)) return {refused};
  if (auto refused = full(customers_, customer_key, addresses::customer_allowance(kMaxTicketsPerClient))) {
    return {refused};
  }
  if (tickets_.size() < kMaxTickets) return {};
  // Room comes only from a customer that holds more than this one's will, so
  // a flood of connects, however many addresses or /64s it comes from, never
  // pushes out a customer that holds fewer.
  const auto own = customers_.find(customer_key);
  const std::size_t held = own == customers_.end() ? 0 : own->second.size();
  // The richest must hold more than this customer will after issuing: 3 against a newcomer already
  // holding 1 makes room, 2 does not.
  if (by_count_.rbegin()->first > held + 1) return {std::nullopt, true};
  // Otherwise the wait is for the oldest ticket in the store.
  const auto oldest = tickets_.find(*ages_.front())->second.expires;
  return {TicketRefusal{TicketRefusal::Kind::StoreFull, seconds_until(oldest, now)}};
}

void TicketStore::drop_expired(TimePoint now) {
  while (!ages_.empty()) {
    const auto oldest = tickets_.find(*ages_.front());
    // Issue order is expiry order, so the first unexpired ticket ends the sweep.
    if (oldest->second.expires > now) return;
    drop(oldest);
  }
}

void TicketStore::drop(Tickets::iterator ticket) {
  Ticket& t = ticket->second;
  ages_.erase(t.age);

  auto& client = *t.client;
  client.second.erase(t.in_client);
  // Empty holders are erased, so a present key always holds a ticket.
  if (client.second.empty()) clients_.erase(clients_.find(client.first));

  auto& customer = *t.customer;
  const std::size_t before = customer.second.size();
  customer.second.erase(t.in_customer);
  recount(customer, before);
  // recount runs before the erase, while `customer` still refers to a live element.
  if (customer.second.empty()) customers_.erase(customers_.find(customer.first));

  // Erased last, since every list above points at this key.
  tickets_.erase(ticket);
}

void TicketStore::recount(const Holders::value_type& customer, std::size_t before) {
  // before is zero only for a customer just created, which has no pair yet.
  if (before > 0) by_count_.erase({before, customer.first});
  if (!customer.second.empty()) by_count_.emplace(customer.second.size(), customer.first);
}

}  // namespace harborvale::admission
