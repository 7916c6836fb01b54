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
// One peer address may hold at most this many of those connections, and at
// most this many still in their opening handshake; further ones from it are
// closed at once, unanswered.
inline constexpr std::size_t kMaxRelayConnectionsPerAddress = kMaxRelayConnections / 4;
inline constexpr std::size_t kMaxRelayHandshakesPerAddress = 64;
// Time from accepting a connection to the end of its opening handshake; also
// bounds a closing handshake, and how long a viewer waits for its parked host
// to finish the message it is sending. Parked and paired connections have no
// deadline.
inline constexpr std::chrono::milliseconds kRelayHandshakeTimeout{10000};
// Console lines about refused connections in any one second; the rest are
// counted in one line.
inline constexpr std::size_t kMaxRefusalLinesPerSecond = 20;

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
  std::size_t max_connections_per_address = kMaxRelayConnectionsPerAddress;
  std::size_t max_handshakes_per_address = kMaxRelayHandshakesPerAddress;
  std::chrono::milliseconds handshake_timeout = kRelayHandshakeTimeout;
  std::size_t refusal_lines_per_second = kMaxRefusalLinesPerSecond;
};

// Held for as long as a connection's socket is open; counts it against
// `max_connections`.
using ConnectionTicket = std::shared_ptr<void>;

// A parked host, waiting for a viewer. What it sends meanwhile is read and
// thrown away, since nobody could receive it and a viewer wants the screen as
// it is now; its task notices at once when its peer goes. It leaves the map
// when a viewer takes it, a later host replaces it, or its peer has gone.
class ParkedHost;

using WaitingHosts = base::Guarded<std::unordered_map<std::uint64_t, std::shared_ptr<ParkedHost>>>;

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

// Accepts connections forever, each handled by its own task on its own strand.
// Completes only when accepting fails, with the error's text.
boost::asio::awaitable<std::string> accept_relay_connections(boost::asio::ip::tcp::acceptor listener,
                                                             std::shared_ptr<WaitingHosts> hosts,
                                                             std::shared_ptr<admission::Admission> admission,
                                                             std::shared_ptr<const RelayConsole> console,
                                                             RelayLimits limits = {});

// Makes the pumps' `kRelayPieceBuffers` piece buffers ready; safe to call
// while pumps run. `run_relay_server` calls it on a thread of its own as it
// starts; without it they are made on demand.
void reserve_relay_piece_buffers();

// One direction of a paired session: passes messages from `from` to `to` until
// `from` closes or fails or a write fails, then closes `to` with a Close frame
// without code. Both streams must be driven from the calling coroutine's strand.
boost::asio::awaitable<void> relay_pump(RelayStream& from, RelayStream& to);

}  // namespace harborvale::relay
