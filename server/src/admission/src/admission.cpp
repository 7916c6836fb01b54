/*
 * One mutex guards the LRU cache of node-secret digests and the ticket store. The clock is read
 * before locking, and the registry lookup runs outside the lock. A host is admitted when the
 * digest of its secret equals the cached or looked-up bound digest. A viewer is admitted by a
 * ticket of the right length, which the store either checks or uses up.
 */
#include "harborvale/admission/admission.hpp"

#include <fmt/format.h>


namespace harborvale::admission {

Admission::Admission(base::MonotonicClock clock) : clock_(std::move(clock)) {}

void Admission::set_node_secret_lookup(NodeSecretLookup lookup) {
  // Built before the lock; admit_host copies the pointer, so a lookup already running keeps its
  // own function while another is installed.
  auto shared = std::make_shared<const NodeSecretLookup>(std::move(lookup));
  std::lock_guard lock(mutex_);
  lookup_ = std::move(shared);
}

void Admission::remember_node_secret(std::uint64_t remote_id, const crypto::Sha256Digest& digest) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  cache_secret(remote_id, digest, now);
}

std::optional<crypto::Sha256Digest> Admission::cached_secret(std::uint64_t remote_id,
                                                             std::chrono::steady_clock::time_point now) const {
  const auto found = secrets_.find(remote_id);
  if (found == secrets_.end()) return std::nullopt;
  // An entry is stale from its expiry time on; dropping it makes the next admit_host ask the
  // registry again.
  if (found->second.expires <= now) {
    secret_uses_.erase(found->second.use);
    secrets_.erase(found);
    return std::nullopt;
  }
  // Moving the use to the back keeps secret_uses_ least recently used first.
  secret_uses_.splice(secret_uses_.end(), secret_uses_, found->second.use);
  return found->second.digest;
}

void Admission::cache_secret(std::uint64_t remote_id, const crypto::Sha256Digest& digest,
                             std::chrono::steady_clock::time_point now) const {
  if (auto found = secrets_.find(remote_id); found != secrets_.end()) {
    found->second.digest = digest;
    found->second.expires = now + kNodeSecretCacheLifetime;
    secret_uses_.splice(secret_uses_.end(), secret_uses_, found->second.use);
    return;
  }
  // At the bound the front, touched longest ago, is evicted, so the 10,001st distinct node pushes
  // out the oldest one.
  if (secrets_.size() >= kNodeSecretCacheEntries) {
    secrets_.erase(secret_uses_.front());
    secret_uses_.pop_front();
  }
  secret_uses_.push_back(remote_id);
  // The entry keeps its list position, so touches and removals need no search.
  secrets_.emplace(remote_id, CachedSecret{digest, now + kNodeSecretCacheLifetime, std::prev(secret_uses_.end())});
}

std::optional<std::string> Admission::admit_host(std::uint64_t remote_id,
                                                 std::optional<std::string_view> node_secret) const {
  const auto refused = [&] { return fmt::format("node secret mismatch for host {}", remote_id); };
  if (!node_secret) return refused();
  // Hashed before the lock: the text's length is checked first, so this is cheap.
  const auto digest = crypto::node_secret_digest(*node_secret);
  if (!digest) return refused();
  std::optional<crypto::Sha256Digest> bound;
  std::shared_ptr<const NodeSecretLookup> lookup;
  const auto now = clock_();
  {
    std::lock_guard lock(mutex_);
    bound = cached_secret(remote_id, now);
    lookup = lookup_;
  }
  // Without a lookup only cached secrets exist, so an uncached ID is reported as unknown.
  if (!bound && lookup) {
    // Outside the lock: the registry may take a moment, and tickets must not wait.
    auto found = (*lookup)(remote_id);
    if (!found) return fmt::format("node secret lookup failed for host {}: {}", remote_id, found.error());
    // Unbound rows are not cached, so each later attempt asks the registry again.
    bound = *found;
    if (bound) {
      std::lock_guard lock(mutex_);
      // The time was taken before the lookup, so a slow lookup shortens this entry's lifetime.
      cache_secret(remote_id, *bound, now);
    }
  }
  // A registration the server refused binds no secret: its host is told so,
  // rather than sent looking for a wrong secret.
  if (!bound) return fmt::format("unknown host {}", remote_id);
  if (!crypto::digests_equal(*bound, *digest)) return refused();
  return std::nullopt;
}

std::expected<std::string, TicketRefusal> Admission::issue_ticket(std::uint64_t remote_id,
                                                                  std::string_view client_key) {
  // Drawn before the lock, and discarded if the store refuses.
  std::string text = crypto::random_url_token(kTicketBytes);
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (auto issued = tickets_.issue(text, remote_id, client_key, now); !issued) {
    return std::unexpected(issued.error());
  }
  return text;
}

std::optional<TicketRefusal> Admission::ticket_refusal(std::string_view client_key) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  return tickets_.refusal(client_key, now);
}

std::optional<std::string> Admission::admit_client(std::uint64_t remote_id, std::optional<std::string_view> ticket) {
  return judge_client(remote_id, ticket, &TicketStore::use);
}

std::optional<std::string> Admission::check_client(std::uint64_t remote_id, std::optional<std::string_view> ticket) {
  return judge_client(remote_id, ticket, &TicketStore::valid);
}

std::optional<std::string> Admission::judge_client(std::uint64_t remote_id, std::optional<std::string_view> ticket,
                                                   TicketCheck check) {
  const auto refused = [&] { return fmt::format("no valid session for remote_id {}", remote_id); };
  // 24 bytes make (24*4+2)/3 = 32 characters; any other length is refused without taking the lock.
  if (!ticket || ticket->size() != (kTicketBytes * 4 + 2) / 3) return refused();
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (!(tickets_.*check)(*ticket, remote_id, now)) return refused();
  return std::nullopt;
}

std::size_t Admission::ticket_count() const {
  std::lock_guard lock(mutex_);
  return tickets_.size();
}

std::size_t Admission::cached_secret_count() const {
  std::lock_guard lock(mutex_);
  return secrets_.size();
}

}  // namespace harborvale::admission
