#include "harborvale/platform/socket_bounds.hpp"

#include <winsock2.h>

#include <system_error>

namespace harborvale::platform {

std::expected<void, std::string> bound_unsent_bytes(NativeSocket socket) {
  // Windows has no bound on the unsent bytes alone; a fixed send buffer bounds
  // them with what is in flight.
  const int size = static_cast<int>(kFixedSocketSendBufferBytes);
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
                   sizeof size) != 0) {
    return std::unexpected(std::system_category().message(::WSAGetLastError()));
  }
  return {};
}

}  // namespace harborvale::platform
