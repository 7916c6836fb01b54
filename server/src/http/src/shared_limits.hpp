#pragma once

// What all of a server's connections share: how many are open and how many
// body bytes they hold, in all and per client, and who holds which place.
// Every per-client limit is enforced here.

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "harborvale/http/http_server.hpp"
#include "places.hpp"

namespace harborvale::http::detail {

// Amounts (connections, body bytes) that clients hold, by client address key
// and by the customer it belongs to (addresses::customer_key), each tier
// within its allowance: one IPv6 customer's hundreds of /64s together get a
// few addresses' worth, not hundreds. Not locked: its owner locks.
class ClientShares {
 public:
  // Adds `amount` under `address` unless that takes the address past
  // `per_address` or its customer past addresses::customer_allowance of it.
  bool take(const std::string& address, std::size_t amount, std::size_t per_address);
  void give_back(const std::string& address, std::size_t amount);

 private:
  using Held = std::unordered_map<std::string, std::size_t>;
  Held by_address_;
  Held by_customer_;
};

class PeerConnection;

// Outlives the server's own state, since the last connections go when the I/O
// context is destroyed.
class SharedLimits {
 public:
  explicit SharedLimits(const HttpServerOptions& options) : options(options) {}

  struct Admitted {
    Places::Id id;
    // The waiting connection whose place the newcomer took, if it took one:
    // it no longer counts, and its owner ends it.
    std::shared_ptr<PeerConnection> displaced;
  };
  // Counts a new connection from `address`, unless that client already has
  // its share (the smaller one while more than half the connections are
  // open), or every place is taken and none can be made for it (Places);
  // one without an address (a trusted proxy's) counts in all only, and
  // ranks for places under `customer`.
  enum class Refusal { OverShare, NoPlace };
  std::expected<Admitted, Refusal> admit_connection(const std::optional<std::string>& address,
                                                    const std::string& customer);
  // Does nothing for a connection whose place was taken.
  void release_connection(Places::Id id);

  // The connection waits (Places): while it does, a newcomer may take its place.
  void start_waiting(Places::Id id, std::weak_ptr<PeerConnection> connection);
  // False when its place was taken: the connection ends without going on.
  bool stop_waiting(Places::Id id);
  // Every place is taken and one of them waits: a newcomer may be accepted.
  bool room_can_be_made();

  // Room for `bytes` of a body from `address`, within the budget of all
  // connections and the client's share of it.
  bool reserve_body(const std::string& address, std::size_t bytes);
  void release_body(const std::string& address, std::size_t bytes);

  // More than half the connections are open.
  bool crowded() const { return open_connections.load() > options.max_connections / 2; }
  // Room is wanted, or slots are: a body that holds either must keep up.
  bool contended() const { return bodies_waiting_for_room.load() > 0 || crowded(); }

  const HttpServerOptions options;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> bodies_waiting_for_room{0};

 private:
  struct Counted {
    std::optional<std::string> address;
    std::weak_ptr<PeerConnection> connection;
  };
  // With the lock held.
  void release(Places::Id id);

  std::mutex mutex_;
  ClientShares connections_;
  Places places_;
  std::unordered_map<Places::Id, Counted> counted_;
  Places::Id next_id_ = 0;
  std::size_t body_bytes_ = 0;
  ClientShares body_bytes_held_;
};

}  // namespace harborvale::http::detail
