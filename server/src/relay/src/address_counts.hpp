#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace harborvale::relay {

// Relay connections per client address (addresses::client_address_key), how
// many of them are still in their opening handshake, and how many are host
// connections (parked or paired). All are capped, so one address cannot take
// the places that everyone else's connections need. Each cap also holds per
// customer (addresses::customer_key: an IPv6 /64's /48) at
// addresses::customer_allowance of it, so that one customer's many /64s count
// as a few addresses.
class AddressCounts : public std::enable_shared_from_this<AddressCounts> {
 public:
  // Held while the connection is open, and while its handshake is unfinished.
  // A trusted proxy's connection holds neither until its opening request has
  // named the client.
  struct Places {
    std::shared_ptr<void> connection;
    std::shared_ptr<void> handshake;
    // The key the connection counts under; empty until a trusted proxy's
    // opening request has named the client.
    std::string address;
  };

  // A host connection's place, held while the connection is open.
  struct HostPlace {
    std::shared_ptr<void> place;
    // Granted beyond the cap to a remote ID that already holds a host
    // connection from the address: one of those must then end.
    bool over_bound = false;
  };

  AddressCounts(std::size_t max_connections, std::size_t max_handshakes, std::size_t max_hosts);

  // Counts a new connection from `address` (a client address key), or
  // refuses it with the text "too many connections from {}" or "too many
  // unfinished handshakes from {}", naming the address or its customer.
  std::expected<Places, std::string> admit(const std::string& address);

  // Counts a host connection from `address` about to be parked. One whose
  // remote ID already holds a host connection from there (`own_id_there`) is
  // never refused, so a host can always come back. Error: "too many parked
  // hosts from {}", naming the address or its customer.
  std::expected<HostPlace, std::string> admit_host(const std::string& address, bool own_id_there);

 private:
  struct Count {
    std::size_t connections = 0;
    std::size_t handshakes = 0;
    std::size_t hosts = 0;
  };
  using Field = std::size_t Count::*;
  // The keys a connection from `address` counts under, with the cap that
  // each holds for `per_address`: the address, then its customer when that
  // is another key.
  struct Tier {
    std::string key;
    std::size_t most;
  };
  std::vector<Tier> tiers(const std::string& address, std::size_t per_address) const;
  // The first tier at its cap, with the lock held.
  const Tier* full_tier(const std::vector<Tier>& tiers, Field which);
  std::shared_ptr<void> place(std::vector<std::string> keys, Field which);
  void release(const std::vector<std::string>& keys, Field which);
  void forget_if_unused(const std::string& key);

  const std::size_t max_connections_;
  const std::size_t max_handshakes_;
  const std::size_t max_hosts_;
  std::mutex mutex_;
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace harborvale::relay
