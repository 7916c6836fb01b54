#pragma once

// Finding a child program's listening port and talking HTTP to it, for tests
// that run the real programs on loopback.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::test_support {

// The port of the listening TCP socket that process `pid` holds on `address`,
// written as /proc/net/tcp writes it ("0100007F" is 127.0.0.1), or as
// /proc/net/tcp6 does (32 digits; "00000000000000000000000001000000" is ::1);
// nullopt when it holds none.
std::optional<std::uint16_t> listening_port(pid_t pid, std::string_view address);

// Bytes waiting in the TCP sockets that process `pid` holds, both ways: unsent
// or unacknowledged (tx_queue in /proc/net/tcp) plus received and not yet
// read (rx_queue); listening sockets left out.
std::uint64_t queued_socket_bytes(pid_t pid);

// The descriptors process `pid` holds open now (its /proc fd folder).
std::size_t open_descriptors(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago: for an address where
// nothing listens.
std::uint16_t free_port();

struct HttpReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::string retry_after;  // the Retry-After header, when there is one
};

// One request on a fresh connection to 127.0.0.1:port. A POST always carries
// a body (with its length), even an empty one. Throws on I/O failure.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::map<std::string, std::string>& headers = {},
                       std::chrono::seconds timeout = std::chrono::seconds(30));

// The same from the loopback address `source` (127.0.0.2, ...), for limits
// kept per client address; from an IPv6 one (::1, or one added to lo), to ::1.
HttpReply http_request_from(const std::string& source, std::uint16_t port, const std::string& method,
                            const std::string& target, const std::string& body = "",
                            const std::map<std::string, std::string>& headers = {},
                            std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace harborvale::test_support
