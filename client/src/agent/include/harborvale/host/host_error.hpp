#pragma once

#include <string>

namespace harborvale::host {

// The host library's one error type, returned by the input injector, the
// clipboard wrapper, the capture wrapper and the device registry. The texts of
// Capture, Input and Clipboard wrap the lower error's display text.
struct HostError {
  enum class Kind {
    InvalidInput,             // "invalid input: {}" with a field name
    DeviceAlreadyRegistered,  // "device already registered"
    DeviceNotFound,           // "device not found"
    HostNotReady,             // "host not ready"
    Capture,                  // "capture failed: {}"
    Input,                    // "input failed: {}"
    Clipboard,                // "clipboard failed: {}"
    StorageUnavailable,       // "storage unavailable"
  };
  Kind kind = Kind::HostNotReady;
  std::string text;  // the payload of the kinds that carry one

  std::string display() const;
  bool operator==(const HostError&) const = default;
};

}  // namespace harborvale::host
