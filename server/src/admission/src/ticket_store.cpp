#include "harborvale/admission/ticket_store.hpp"

#include <stdexcept>

#include "harborvale/addresses/customer_key.hpp"

namespace harborvale::admission {
namespace {

std::chrono::seconds seconds_until(std::chrono::steady_clock::time_point when,
                                   std::chrono::steady_clock::time_point now) {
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
    const TicketList& richest = clients_.find(by_count_.rbegin()->second)->second;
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

  auto& holder = *clients_.try_emplace(client).first;
  const std::size_t before = holder.second.size();
  ticket.client = &holder;
  ticket.in_client = holder.second.insert(holder.second.end(), key);
  recount(holder, before);
  auto& owner = *customers_.try_emplace(customer).first;
  ticket.customer = &owner;
  ticket.in_customer = owner.second.insert(owner.second.end(), key);
  return {};
}

bool TicketStore::use(std::string_view text, std::uint64_t remote_id, TimePoint now) {
  drop_expired(now);
  const auto found = tickets_.find(std::string(text));
  if (found == tickets_.end() || found->second.remote_id != remote_id) return false;
  drop(found);
  return true;
}

std::size_t TicketStore::held_by(std::string_view client_key) const {
  const auto found = clients_.find(std::string(client_key));
  return found == clients_.end() ? 0 : found->second.size();
}

TicketStore::Verdict TicketStore::judge(const std::string& client_key, const std::string& customer_key,
                                        TimePoint now) const {
  const auto full = [&](const Holders& holders, const std::string& key,
                        std::size_t allowance) -> std::optional<TicketRefusal> {
    const auto found = holders.find(key);
    if (found == holders.end() || found->second.size() < allowance) return std::nullopt;
    const auto oldest = tickets_.find(*found->second.front())->second.expires;
    return TicketRefusal{TicketRefusal::Kind::ClientFull, seconds_until(oldest, now)};
  };
  if (auto refused = full(clients_, client_key, kMaxTicketsPerClient)) return {refused};
  if (auto refused = full(customers_, customer_key, addresses::customer_allowance(kMaxTicketsPerClient))) {
    return {refused};
  }
  if (tickets_.size() < kMaxTickets) return {};
  // Room comes only from a client that holds more than this one will, so a
  // flood of connects never pushes out a client that holds fewer.
  if (by_count_.rbegin()->first > held_by(client_key) + 1) return {std::nullopt, true};
  const auto oldest = tickets_.find(*ages_.front())->second.expires;
  return {TicketRefusal{TicketRefusal::Kind::StoreFull, seconds_until(oldest, now)}};
}

void TicketStore::drop_expired(TimePoint now) {
  while (!ages_.empty()) {
    const auto oldest = tickets_.find(*ages_.front());
    if (oldest->second.expires > now) return;
    drop(oldest);
  }
}

void TicketStore::drop(Tickets::iterator ticket) {
  Ticket& t = ticket->second;
  ages_.erase(t.age);

  auto& client = *t.client;
  const std::size_t before = client.second.size();
  client.second.erase(t.in_client);
  recount(client, before);
  if (client.second.empty()) clients_.erase(clients_.find(client.first));

  auto& customer = *t.customer;
  customer.second.erase(t.in_customer);
  if (customer.second.empty()) customers_.erase(customers_.find(customer.first));

  tickets_.erase(ticket);
}

void TicketStore::recount(const Holders::value_type& client, std::size_t before) {
  if (before > 0) by_count_.erase({before, client.first});
  if (!client.second.empty()) by_count_.emplace(client.second.size(), client.first);
}

}  // namespace harborvale::admission
