#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace harborvale::relay {

// Relay connections per client address (addresses::client_address_key), how
// many of them are still in their opening handshake, and how many are parked
// hosts. All are capped, so one address cannot take the places that everyone
// else's connections need.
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

  AddressCounts(std::size_t max_connections, std::size_t max_handshakes, std::size_t max_parked);

  // Counts a new connection from `address` (a client address key), or
  // refuses it with the text "too many connections from {}" or "too many
  // unfinished handshakes from {}".
  std::expected<Places, std::string> admit(const std::string& address);

  // Counts a host from `address` about to be parked; the place is held while
  // it is. One that takes the place of a host parked from the same address
  // under the same remote ID is never refused, so a host can always come
  // back. Error: "too many parked hosts from {}".
  std::expected<std::shared_ptr<void>, std::string> park(const std::string& address, bool replacing_own);

 private:
  struct Count {
    std::size_t connections = 0;
    std::size_t handshakes = 0;
    std::size_t parked = 0;
  };
  std::shared_ptr<void> place(const std::string& address, std::size_t Count::*which);
  void release(const std::string& address, std::size_t Count::*which);

  const std::size_t max_connections_;
  const std::size_t max_handshakes_;
  const std::size_t max_parked_;
  std::mutex mutex_;
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace harborvale::relay
