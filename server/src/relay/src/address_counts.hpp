#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

namespace harborvale::relay {

// Relay connections per client address (addresses::client_address_key), and how many of them are still in
// their opening handshake. Both are capped, so one address cannot take the
// places that everyone else's connections need.
class AddressCounts : public std::enable_shared_from_this<AddressCounts> {
 public:
  // Held while the connection is open, and while its handshake is unfinished.
  struct Places {
    std::shared_ptr<void> connection;
    std::shared_ptr<void> handshake;
  };

  AddressCounts(std::size_t max_connections, std::size_t max_handshakes);

  // Counts a new connection from `address`, or refuses it with the text
  // "too many connections from {}" or "too many unfinished handshakes from {}".
  std::expected<Places, std::string> admit(const boost::asio::ip::address& peer);

 private:
  struct Count {
    std::size_t connections = 0;
    std::size_t handshakes = 0;
  };
  void release(const std::string& address, std::size_t Count::*which);

  const std::size_t max_connections_;
  const std::size_t max_handshakes_;
  std::mutex mutex_;
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace harborvale::relay
