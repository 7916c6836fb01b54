#pragma once

// The single-use tickets the connect route hands to viewers, each kept its
// whole lifetime unless it is used. Every ticket counts against the client
// that asked for it (its client address key) and that client's customer
// (addresses::customer_key), so a flood of connects fills only the flooding
// clients' own places, and a full store makes room only from the customer
// that holds the most, when it holds more than the newcomer's customer would:
// one IPv6 customer's /64s count as one there. Not thread-safe: Admission
// guards it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace harborvale::admission {

// A ticket admits one viewer, to one remote ID, within this time.
inline constexpr std::chrono::seconds kTicketLifetime{60};
// 192 random bits, 32 characters of URL-safe Base64.
inline constexpr std::size_t kTicketBytes = 24;
// Unused tickets kept at most, all clients together.
inline constexpr std::size_t kMaxTickets = 10'000;
// Unused tickets one client address may hold. A viewer uses its ticket within
// a second or two of its connect, so even an office behind one NAT address
// whose people all connect within the same minute holds a few at once; a
// customer (an IPv6 /48) holds addresses::customer_allowance of this.
inline constexpr std::size_t kMaxTicketsPerClient = 64;

struct TicketRefusal {
  enum class Kind {
    // The client, or its customer, holds its whole allowance of unused tickets.
    ClientFull,
    // The store is full and no customer holds more than the newcomer's would.
    StoreFull,
  };
  Kind kind;
  // Until the ticket whose expiry would make room expires, in whole seconds
  // (at least 1).
  std::chrono::seconds retry_after;
  bool operator==(const TicketRefusal&) const = default;
};

class TicketStore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Would issue_ticket for `client_key` be refused now? nullopt when not.
  std::optional<TicketRefusal> refusal(std::string_view client_key, TimePoint now);

  // Keeps `text` as a ticket for `remote_id`, counted under `client_key` (as
  // addresses::client_address_key makes it), valid for kTicketLifetime.
  // When the store is full, the oldest ticket of the customer holding the
  // most goes, provided it holds more than this client's customer will.
  std::expected<void, TicketRefusal> issue(std::string text, std::uint64_t remote_id, std::string_view client_key,
                                           TimePoint now);

  // Whether the ticket is unexpired and was issued for `remote_id`.
  bool valid(std::string_view text, std::uint64_t remote_id, TimePoint now);
  // Uses up the ticket when it is valid.
  bool use(std::string_view text, std::uint64_t remote_id, TimePoint now);

  std::size_t size() const noexcept { return tickets_.size(); }

 private:
  // Ticket texts, by the address of their key in tickets_, which stays put
  // while other tickets come and go (iterators would not survive a rehash).
  using TicketList = std::list<const std::string*>;
  // The tickets each key holds, oldest first.
  using Holders = std::unordered_map<std::string, TicketList>;
  struct Ticket {
    std::uint64_t remote_id;
    TimePoint expires;
    TicketList::iterator age;
    Holders::value_type* client;
    TicketList::iterator in_client;
    Holders::value_type* customer;
    TicketList::iterator in_customer;
  };
  using Tickets = std::unordered_map<std::string, Ticket>;

  // The refusal for a newcomer of these keys, or whether room must first be
  // made from another client. Expired tickets are gone by then.
  struct Verdict {
    std::optional<TicketRefusal> refused;
    bool make_room = false;
  };
  Verdict judge(const std::string& client_key, const std::string& customer_key, TimePoint now) const;
  void drop_expired(TimePoint now);
  void drop(Tickets::iterator ticket);
  // Moves a customer key in by_count_ from `before` tickets to what it holds now.
  void recount(const Holders::value_type& customer, std::size_t before);

  Tickets tickets_;
  // Every ticket, oldest first; all live equally long, so this is also the
  // order in which they expire.
  TicketList ages_;
  Holders clients_;
  Holders customers_;
  // Customer keys by the number of tickets they hold, to find who holds most.
  std::set<std::pair<std::size_t, std::string>> by_count_;
};

}  // namespace harborvale::admission
