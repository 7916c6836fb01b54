#pragma once

// Plain sockets for the test forwarders: a listener on 127.0.0.1 and a
// connection to an upstream, each with a chance to set options first (socket
// buffers must be set before the connection is made to shape its window).

#include <cstdint>
#include <functional>
#include <string>

namespace harborvale::test_support {

using SocketSetup = std::function<void(int fd)>;

// A listening socket on 127.0.0.1 at a port of the kernel's choosing, which
// goes to `port`; -1 when it cannot listen.
int listen_on_loopback(std::uint16_t& port, const SocketSetup& setup = {});

// A connected socket to `address`:`port` (IPv4); -1 when it cannot connect.
int connect_to(const std::string& address, std::uint16_t port, const SocketSetup& setup = {});

}  // namespace harborvale::test_support
