#include "harborvale/platform/socket_bounds.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace harborvale::platform {

std::expected<void, std::string> bound_unsent_bytes(NativeSocket socket) {
  // Only the unsent bytes: what is in flight keeps growing with the path, so
  // a fast path keeps its speed.
  const int lowat = static_cast<int>(kMaxUnsentSocketBytes);
  if (::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) != 0) {
    return std::unexpected(std::system_category().message(errno));
  }
  return {};
}

}  // namespace harborvale::platform
