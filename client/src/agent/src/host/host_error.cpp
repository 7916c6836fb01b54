#include "harborvale/host/host_error.hpp"

#include <fmt/format.h>

namespace harborvale::host {

std::string HostError::display() const {
  switch (kind) {
    case Kind::InvalidInput: return fmt::format("invalid input: {}", text);
    case Kind::DeviceAlreadyRegistered: return "device already registered";
    case Kind::DeviceNotFound: return "device not found";
    case Kind::HostNotReady: return "host not ready";
    case Kind::Capture: return fmt::format("capture failed: {}", text);
    case Kind::Input: return fmt::format("input failed: {}", text);
    case Kind::Clipboard: return fmt::format("clipboard failed: {}", text);
    case Kind::StorageUnavailable: return "storage unavailable";
  }
  return "host not ready";
}

}  // namespace harborvale::host
