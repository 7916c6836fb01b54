#pragma once

#include <functional>
#include <string_view>

namespace harborvale::relay {

// Where the relay's console lines go. Each call receives one whole line
// without its line break; calls come from any worker thread. A sink must not
// throw: a console that cannot be written must never stop the relay.
struct RelayConsole {
  std::function<void(std::string_view line)> out;
  std::function<void(std::string_view line)> err;
};

// Standard output and standard error, one write per line; failed writes are ignored.
RelayConsole standard_relay_console();

}  // namespace harborvale::relay
