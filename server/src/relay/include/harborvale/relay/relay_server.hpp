#pragma once

// The relay half of the server: accepts WebSocket connections, parks hosts
// under their remote ID until a viewer asks for that ID, then passes every
// message except Close between the two unchanged.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "harborvale/admission/admission.hpp"
#include "harborvale/base/guarded.hpp"
#include "harborvale/relay/relay_console.hpp"

namespace harborvale::relay {

using RelayStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Parked hosts by remote ID. A parked connection is not read until a client
// takes it out of the map.
using WaitingHosts = base::Guarded<std::unordered_map<std::uint64_t, std::unique_ptr<RelayStream>>>;

// Runs the relay until accepting fails: binds `bind` ("host:port"), prints
// "Harborvale Relay listening on ws://{bind}" and serves on `runtime`, driven by
// the calling thread plus one worker per further processor. Hosts and viewers
// are admitted by `admission`, which the HTTP half fills. Returns the error
// text: "bind error on {bind}: {reason}", or the accept error's text. On return
// the runtime has been stopped and its workers joined.
std::string run_relay_server(boost::asio::io_context& runtime, std::string_view bind,
                             std::shared_ptr<admission::Admission> admission,
                             RelayConsole console = standard_relay_console());

// Resolves "host:port" and binds a listener to the first address that can be
// bound and listened on. Error: "bind error on {bind}: {reason}".
std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_relay_listener(
    boost::asio::io_context& runtime, std::string_view bind);

// Accepts connections forever, each handled by its own task on its own strand.
// Completes only when accepting fails, with the error's text.
boost::asio::awaitable<std::string> accept_relay_connections(boost::asio::ip::tcp::acceptor listener,
                                                             std::shared_ptr<WaitingHosts> hosts,
                                                             std::shared_ptr<admission::Admission> admission,
                                                             std::shared_ptr<const RelayConsole> console);

// One accepted connection: opening request, admission (a refused one is
// answered with HTTP 403), handshake, query, then park (host) or pair (client).
// Reports only on the console.
boost::asio::awaitable<void> handle_relay_connection(boost::asio::ip::tcp::socket stream,
                                                     std::shared_ptr<WaitingHosts> hosts,
                                                     std::shared_ptr<admission::Admission> admission,
                                                     std::shared_ptr<const RelayConsole> console);

// One direction of a paired session: passes messages from `from` to `to` until
// `from` closes or fails or a write fails, then closes `to` with a Close frame
// without code. Both streams must be driven from the calling coroutine's strand.
boost::asio::awaitable<void> relay_pump(RelayStream& from, RelayStream& to);

}  // namespace harborvale::relay
