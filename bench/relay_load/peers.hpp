#pragma once

// The two ends of every load run. The sending end always connects; the
// receiving end either accepts (no middle, or a proxy in front of it) or
// connects too (the relay, as the viewer of the sender's host connection).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace relay_load {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;
using WebSocket = boost::beast::websocket::stream<Socket>;

enum class Via { Listen, Relay };

struct Endpoints {
  Via via = Via::Listen;
  std::uint16_t connect_port = 0;  // what the sender connects to
  std::uint16_t listen_port = 0;   // Listen: where the receivers are accepted
  std::uint64_t first_remote_id = 0;  // Relay: session i uses this plus i
  // Relay admission: the hosts' node secret and a viewer ticket per remote ID.
  std::string node_secret;
  std::map<std::uint64_t, std::string> tickets;
};

// Opens the sending end of session `index`: a host connection for the relay.
asio::awaitable<std::unique_ptr<WebSocket>> open_sender(asio::any_io_executor executor, const Endpoints& endpoints,
                                                        std::size_t index);

// Opens the receiving end of session `index` through the relay as its viewer.
asio::awaitable<std::unique_ptr<WebSocket>> open_relay_viewer(asio::any_io_executor executor,
                                                              const Endpoints& endpoints, std::size_t index);

// Completes the server handshake on an accepted connection.
asio::awaitable<std::unique_ptr<WebSocket>> accept_receiver(Socket socket);

// A free TCP port on 127.0.0.1 at the time of asking.
std::uint16_t free_port();

}  // namespace relay_load
