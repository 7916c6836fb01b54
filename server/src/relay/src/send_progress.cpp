// The kernel's own tcp_info, which has the acknowledged byte count that the C
// library's copy of the structure lacks; kept apart from the sources that
// include <netinet/tcp.h>, with which it clashes.
#include "send_progress.hpp"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace harborvale::relay {

std::optional<SendState> send_state(int descriptor) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  int waiting = 0;
  if (::ioctl(descriptor, SIOCOUTQ, &waiting) != 0) return std::nullopt;
  return SendState{info.tcpi_bytes_acked, static_cast<std::uint64_t>(waiting)};
}

}  // namespace harborvale::relay
