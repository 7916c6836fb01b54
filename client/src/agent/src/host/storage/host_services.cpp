#include "harborvale/host/host_services.hpp"

namespace harborvale::host {

HostServices HostServices::create() {
  return HostServices{DeviceRegistry(), logging::Logger::with_capacity(256), logging::Monitor()};
}

}  // namespace harborvale::host
