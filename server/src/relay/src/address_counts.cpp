#include "address_counts.hpp"

#include <fmt/format.h>

namespace harborvale::relay {

AddressCounts::AddressCounts(std::size_t max_connections, std::size_t max_handshakes, std::size_t max_parked)
    : max_connections_(max_connections), max_handshakes_(max_handshakes), max_parked_(max_parked) {}

std::expected<AddressCounts::Places, std::string> AddressCounts::admit(const std::string& address) {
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
  return Places{place(address, &Count::connections), place(address, &Count::handshakes), address};
}

std::expected<std::shared_ptr<void>, std::string> AddressCounts::park(const std::string& address, bool replacing_own) {
  {
    std::lock_guard lock(mutex_);
    auto& count = counts_[address];
    if (count.parked >= max_parked_ && !replacing_own) {
      if (count.connections == 0 && count.handshakes == 0 && count.parked == 0) counts_.erase(address);
      return std::unexpected(fmt::format("too many parked hosts from {}", address));
    }
    ++count.parked;
  }
  return place(address, &Count::parked);
}

std::shared_ptr<void> AddressCounts::place(const std::string& address, std::size_t Count::*which) {
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), address, which](void*) {
    self->release(address, which);
  });
}

void AddressCounts::release(const std::string& address, std::size_t Count::*which) {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(address);
  if (it == counts_.end()) return;
  --(it->second.*which);
  if (it->second.connections == 0 && it->second.handshakes == 0 && it->second.parked == 0) counts_.erase(it);
}

}  // namespace harborvale::relay
