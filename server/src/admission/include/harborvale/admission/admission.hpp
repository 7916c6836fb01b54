#pragma once

// Who may use the relay. A node's bound secret is looked up in the registry
// (through the lookup the HTTP half installs once the database is open) and
// kept in a bounded cache; the HTTP half issues a ticket for every authorised
// connect. The relay asks this record, once per opening request, whether a
// host may park under a remote ID and whether a viewer may be paired with
// it. This is all the two halves share. Safe to use from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "harborvale/admission/ticket_store.hpp"
#include "harborvale/base/clock.hpp"
#include "harborvale/crypto/secrets.hpp"

namespace harborvale::admission {

// Bound node secrets kept in memory at most, the least recently used going
// first; any other node's secret is read from the registry when it parks.
inline constexpr std::size_t kNodeSecretCacheEntries = 10'000;
// How long a cached secret is trusted before the registry is asked again, so
// that a row an operator cleared or deleted stops admitting its old secret
// within this time.
inline constexpr std::chrono::seconds kNodeSecretCacheLifetime{10};

// The digest of the secret a remote ID is bound to in the registry: nullopt
// for a row that is missing or not bound yet, or the lookup's failure text.
// Called from the relay's threads.
using NodeSecretLookup =
    std::function<std::expected<std::optional<crypto::Sha256Digest>, std::string>(std::uint64_t remote_id)>;

class Admission {
 public:
  explicit Admission(base::MonotonicClock clock = base::steady_now);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Where secrets missing from the cache are found; until it is set, only
  // cached ones admit.
  void set_node_secret_lookup(NodeSecretLookup lookup);

  // The digest of the secret that `remote_id` is bound to, as the registry
  // holds it, for the cache (for kNodeSecretCacheLifetime). Replaces an
  // earlier one.
  void remember_node_secret(std::uint64_t remote_id, const crypto::Sha256Digest& digest);

  // A host may park only with the secret its remote ID is bound to. Returns
  // nullopt to admit, or the refusal for the console, which never holds the
  // secret.
  std::optional<std::string> admit_host(std::uint64_t remote_id, std::optional<std::string_view> node_secret) const;

  // A new single-use ticket for a viewer of `remote_id`, valid for
  // kTicketLifetime, counted under `client_key` (the connecting client's
  // addresses::client_address_key) as TicketStore says, or its refusal.
  std::expected<std::string, TicketRefusal> issue_ticket(std::uint64_t remote_id, std::string_view client_key);
  // Whether issue_ticket for `client_key` would be refused now, for a caller
  // about to do costly work for it; nullopt when not.
  std::optional<TicketRefusal> ticket_refusal(std::string_view client_key);

  // A viewer may be paired only with an unused, unexpired ticket issued for
  // `remote_id`, which this call uses up. Returns nullopt to admit, or the
  // refusal for the console, which never holds the ticket.
  std::optional<std::string> admit_client(std::uint64_t remote_id, std::optional<std::string_view> ticket);
  // The refusal admit_client would give now, leaving the ticket unused: a
  // viewer whose host is not there at that moment keeps its ticket for the
  // rest of its minute.
  std::optional<std::string> check_client(std::uint64_t remote_id, std::optional<std::string_view> ticket);

  std::size_t ticket_count() const;
  std::size_t cached_secret_count() const;

 private:
  // The cached digest, marked as used last; nullopt when it is not cached or
  // its time is up (it is then dropped).
  std::optional<crypto::Sha256Digest> cached_secret(std::uint64_t remote_id,
                                                    std::chrono::steady_clock::time_point now) const;
  void cache_secret(std::uint64_t remote_id, const crypto::Sha256Digest& digest,
                    std::chrono::steady_clock::time_point now) const;
  using TicketCheck = bool (TicketStore::*)(std::string_view, std::uint64_t, TicketStore::TimePoint);
  std::optional<std::string> judge_client(std::uint64_t remote_id, std::optional<std::string_view> ticket,
                                          TicketCheck check);

  struct CachedSecret {
    crypto::Sha256Digest digest;
    std::chrono::steady_clock::time_point expires;
    std::list<std::uint64_t>::iterator use;
  };

  base::MonotonicClock clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<const NodeSecretLookup> lookup_;
  // A cache, filled by lookups from admit_host and by registrations. The HTTP
  // half never unbinds a row, but an operator may, so entries expire.
  mutable std::unordered_map<std::uint64_t, CachedSecret> secrets_;
  // Remote IDs of the cache, least recently used first.
  mutable std::list<std::uint64_t> secret_uses_;
  TicketStore tickets_;
};

}  // namespace harborvale::admission
