#pragma once

// The relay half of the server: accepts WebSocket connections, parks hosts
// under their remote ID until a viewer asks for that ID, then passes every
// message except Close between the two unchanged.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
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

// Everything a stranger can make the relay hold is bounded by these.
// Connections open at once, in any state; further ones wait in the listen
// backlog. The server sets it from its descriptor limit.
inline constexpr std::size_t kMaxRelayConnections = 16384;
// The opening request is read as headers only, at most this large.
inline constexpr std::size_t kMaxOpeningRequestBytes = 8 * 1024;
// Time from accepting a connection to the end of its opening handshake; also
// bounds a closing handshake. Parked and paired connections have no deadline.
inline constexpr std::chrono::milliseconds kRelayHandshakeTimeout{10000};
// How often parked hosts are looked at for a connection their peer has ended.
inline constexpr std::chrono::milliseconds kParkedHostCheckInterval{1000};

// A message larger than this passes through the relay in frames of at most
// this size, each passed on as it arrives; smaller ones leave as one frame.
// With its 4-byte header a full piece is one 64 KiB write: a loopback socket
// takes 64 KiB per send, and a frame a few bytes larger costs a second one.
inline constexpr std::size_t kRelayPieceBytes = 64 * 1024 - 4;
// Buffers of that size kept for the whole relay (16 MiB): made and touched at
// start-up, so that the first frames of many hosts at once do not all pay for
// fresh pages, and kept idle after a burst at most this many.
inline constexpr std::size_t kRelayPieceBuffers = 256;

struct RelayLimits {
  std::size_t max_connections = kMaxRelayConnections;
  std::size_t max_opening_request_bytes = kMaxOpeningRequestBytes;
  std::chrono::milliseconds handshake_timeout = kRelayHandshakeTimeout;
  std::chrono::milliseconds parked_check_interval = kParkedHostCheckInterval;
};

// Held for as long as a connection's socket is open; counts it against
// `max_connections`.
using ConnectionTicket = std::shared_ptr<void>;

// A parked host. It is not read until a client takes it out of the map; it
// goes when a client takes it, a later host replaces it, or its peer has
// ended the connection.
struct ParkedHost {
  std::unique_ptr<RelayStream> stream;
  ConnectionTicket ticket;
};

using WaitingHosts = base::Guarded<std::unordered_map<std::uint64_t, ParkedHost>>;

// Runs the relay until accepting fails: binds `bind` ("host:port"), prints
// "Harborvale Relay listening on ws://{bind}" and serves on `runtime`, driven by
// the calling thread plus one worker per further processor. Hosts and viewers
// are admitted by `admission`, which the HTTP half fills. Returns the error
// text: "bind error on {bind}: {reason}", or the accept error's text. On return
// the runtime has been stopped and its workers joined.
std::string run_relay_server(boost::asio::io_context& runtime, std::string_view bind,
                             std::shared_ptr<admission::Admission> admission,
                             RelayConsole console = standard_relay_console(), RelayLimits limits = {});

// Resolves "host:port" and binds a listener to the first address that can be
// bound and listened on. Error: "bind error on {bind}: {reason}".
std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_relay_listener(
    boost::asio::io_context& runtime, std::string_view bind);

// Accepts connections forever, each handled by its own task on its own strand,
// and drops parked hosts whose peer has gone. Completes only when accepting
// fails, with the error's text.
boost::asio::awaitable<std::string> accept_relay_connections(boost::asio::ip::tcp::acceptor listener,
                                                             std::shared_ptr<WaitingHosts> hosts,
                                                             std::shared_ptr<admission::Admission> admission,
                                                             std::shared_ptr<const RelayConsole> console,
                                                             RelayLimits limits = {});

// One accepted connection: opening request, admission (a refused one is
// answered with HTTP 403), handshake, query, then park (host) or pair (client).
// Reports only on the console.
boost::asio::awaitable<void> handle_relay_connection(boost::asio::ip::tcp::socket stream,
                                                     std::shared_ptr<WaitingHosts> hosts,
                                                     std::shared_ptr<admission::Admission> admission,
                                                     std::shared_ptr<const RelayConsole> console,
                                                     RelayLimits limits = {}, ConnectionTicket ticket = {});

// Removes the parked hosts whose peer has ended or reset its connection; what
// a live host sent while parked stays unread for its viewer.
void drop_departed_hosts(WaitingHosts& hosts);

// Makes the pumps' `kRelayPieceBuffers` piece buffers ready; safe to call
// while pumps run. `run_relay_server` calls it on a thread of its own as it
// starts; without it they are made on demand.
void reserve_relay_piece_buffers();

// One direction of a paired session: passes messages from `from` to `to` until
// `from` closes or fails or a write fails, then closes `to` with a Close frame
// without code. Both streams must be driven from the calling coroutine's strand.
boost::asio::awaitable<void> relay_pump(RelayStream& from, RelayStream& to);

}  // namespace harborvale::relay
