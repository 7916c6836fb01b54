#pragma once

#include "harborvale/host/device_registry.hpp"
#include "harborvale/logging/logger.hpp"
#include "harborvale/logging/monitor.hpp"

namespace harborvale::host {

// The registry bundled with a log and its counters for a host-side service.
// Each member is a shared handle; the registry writes to neither log nor monitor.
struct HostServices {
  DeviceRegistry registry;
  logging::Logger logger;
  logging::Monitor monitor;

  // An empty registry, a log of 256 entries and fresh counters.
  static HostServices create();
};

}  // namespace harborvale::host
