#include "address_counts.hpp"

#include <fmt/format.h>

#include "harborvale/addresses/client_address.hpp"

namespace harborvale::relay {

AddressCounts::AddressCounts(std::size_t max_connections, std::size_t max_handshakes)
    : max_connections_(max_connections), max_handshakes_(max_handshakes) {}

std::expected<AddressCounts::Places, std::string> AddressCounts::admit(const boost::asio::ip::address& peer) {
  const auto address = addresses::client_address_key(peer.to_string());
  {
    std::lock_guard lock(mutex_);
    auto& count = counts_[address];
    if (count.connections >= max_connections_) {
      return std::unexpected(fmt::format("too many connections from {}", address));
    }
    if (count.handshakes >= max_handshakes_) {
      return std::unexpected(fmt::format("too many unfinished handshakes from {}", address));
    }
    ++count.connections;
    ++count.handshakes;
  }
  auto self = shared_from_this();
  return Places{
      std::shared_ptr<void>(nullptr, [self, address](void*) { self->release(address, &Count::connections); }),
      std::shared_ptr<void>(nullptr, [self, address](void*) { self->release(address, &Count::handshakes); }),
  };
}

void AddressCounts::release(const std::string& address, std::size_t Count::*which) {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(address);
  if (it == counts_.end()) return;
  --(it->second.*which);
  if (it->second.connections == 0 && it->second.handshakes == 0) counts_.erase(it);
}

}  // namespace harborvale::relay
