#include "peers.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>
#include <utility>

#include "harborvale/relay_address/relay_url.hpp"

namespace relay_load {

namespace relay_address = harborvale::relay_address;

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so each step can
// throw a message that names what failed.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Load ends add no delay of their own and send each message as one frame.
void tune(WebSocket& ws) {
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.auto_fragment(false);
  // The handshake gets 10 s; with no idle timeout and no keep-alive pings, the stream neither
  // closes a quiet session nor adds ping frames to the measured traffic.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(10);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
}

asio::awaitable<std::unique_ptr<WebSocket>> open(asio::any_io_executor executor, std::uint16_t port,
                                                 const std::string& target) {
  auto ws = std::make_unique<WebSocket>(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [connect_error] = co_await ws->next_layer().async_connect(endpoint, as_result);
  if (connect_error) throw std::runtime_error(fmt::format("connect to {}: {}", port, connect_error.message()));
  // Tuning comes after the connect because the TCP option is set on the socket, which asio only
  // accepts once the socket is open.
  tune(*ws);
  auto [handshake_error] = co_await ws->async_handshake(fmt::format("127.0.0.1:{}", port), target, as_result);
  if (handshake_error) throw std::runtime_error(fmt::format("handshake with {}: {}", port, handshake_error.message()));
  ws->binary(true);
  co_return ws;
}

}  // namespace

asio::awaitable<std::unique_ptr<WebSocket>> open_sender(asio::any_io_executor executor, const Endpoints& endpoints,
                                                        std::size_t index) {
  // Through the relay, session index maps to remote ID first_remote_id + index (first_remote_id
  // 1000, index 3 gives 1003), joined as host with the node secret and no ticket.
  const auto target = endpoints.via == Via::Relay
                          ? relay_address::relay_target({endpoints.first_remote_id + index,
                                                         relay_address::RelayRole::Host, endpoints.node_secret,
                                                         std::nullopt})
                          : std::string("/load");
  co_return co_await open(executor, endpoints.connect_port, target);
}

asio::awaitable<std::unique_ptr<WebSocket>> open_relay_viewer(asio::any_io_executor executor,
                                                              const Endpoints& endpoints, std::size_t index) {
  const auto id = endpoints.first_remote_id + index;
  const auto ticket = endpoints.tickets.find(id);
  // Built before the co_await: GCC 12 destroys temporaries inside one twice.
  std::string session;
  // With no ticket for this ID the session string stays empty and is still passed on, so the open
  // is attempted anyway.
  if (ticket != endpoints.tickets.end()) session = ticket->second;
  const std::string target =
      relay_address::relay_target({id, relay_address::RelayRole::Client, std::nullopt, std::move(session)});
  co_return co_await open(executor, endpoints.connect_port, target);
}

asio::awaitable<std::unique_ptr<WebSocket>> accept_receiver(Socket socket) {
  // Takes ownership of the accepted socket, so this end is the server side of the handshake.
  auto ws = std::make_unique<WebSocket>(std::move(socket));
  tune(*ws);
  auto [accept_error] = co_await ws->async_accept(as_result);
  if (accept_error) throw std::runtime_error(fmt::format("accept: {}", accept_error.message()));
  ws->binary(true);
  co_return ws;
}

std::uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the system choose a port; the acceptor closes on return, so another process may
  // take the port before the caller binds it.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace relay_load
