#include "harborvale/admission/admission.hpp"

#include <fmt/format.h>

namespace harborvale::admission {

Admission::Admission(base::MonotonicClock clock) : clock_(std::move(clock)) {}

void Admission::remember_node_secret(std::uint64_t remote_id, const crypto::Sha256Digest& digest) {
  std::lock_guard lock(mutex_);
  if (auto it = secrets_.find(remote_id); it != secrets_.end()) {
    it->second = digest;
  } else if (secrets_.size() < kMaxBoundNodes) {
    secrets_.emplace(remote_id, digest);
  }
}

std::optional<std::string> Admission::admit_host(std::uint64_t remote_id,
                                                 std::optional<std::string_view> node_secret) const {
  const auto refused = [&] { return fmt::format("node secret mismatch for host {}", remote_id); };
  if (!node_secret) return refused();
  // Hashed before the lock: the text's length is checked first, so this is cheap.
  const auto digest = crypto::node_secret_digest(*node_secret);
  if (!digest) return refused();
  std::lock_guard lock(mutex_);
  const auto bound = secrets_.find(remote_id);
  if (bound == secrets_.end() || !crypto::digests_equal(bound->second, *digest)) return refused();
  return std::nullopt;
}

std::string Admission::issue_ticket(std::uint64_t remote_id) {
  std::string text = crypto::random_url_token(kTicketBytes);
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  drop_expired_tickets(now);
  if (tickets_.size() >= kMaxTickets) drop_ticket(tickets_.find(ages_.front()));
  ages_.push_back(text);
  tickets_.emplace(text, Ticket{remote_id, now + kTicketLifetime, std::prev(ages_.end())});
  return text;
}

std::optional<std::string> Admission::admit_client(std::uint64_t remote_id, std::optional<std::string_view> ticket) {
  const auto refused = [&] { return fmt::format("no valid session for remote_id {}", remote_id); };
  if (!ticket || ticket->size() != (kTicketBytes * 4 + 2) / 3) return refused();
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  drop_expired_tickets(now);
  const auto found = tickets_.find(std::string(*ticket));
  if (found == tickets_.end() || found->second.remote_id != remote_id) return refused();
  drop_ticket(found);
  return std::nullopt;
}

std::size_t Admission::ticket_count() const {
  std::lock_guard lock(mutex_);
  return tickets_.size();
}

void Admission::drop_expired_tickets(std::chrono::steady_clock::time_point now) {
  while (!ages_.empty()) {
    const auto oldest = tickets_.find(ages_.front());
    if (oldest->second.expires > now) return;
    drop_ticket(oldest);
  }
}

void Admission::drop_ticket(std::unordered_map<std::string, Ticket>::iterator ticket) {
  ages_.erase(ticket->second.age);
  tickets_.erase(ticket);
}

}  // namespace harborvale::admission
