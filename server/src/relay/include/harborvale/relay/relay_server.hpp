#pragma once

// The relay half of the server: accepts WebSocket connections, parks hosts
// under their remote ID until a viewer asks for that ID, then passes every
// message except Close between the two unchanged.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "harborvale/addresses/trusted_proxies.hpp"
#include "harborvale/admission/admission.hpp"
#include "harborvale/logging/source_lines.hpp"
#include "harborvale/relay/relay_console.hpp"
#include "harborvale/relay_address/relay_ping.hpp"

namespace harborvale::relay {

// Everything a stranger can make the relay hold is bounded by these.
// Connections open at once, in any state; further ones wait in the listen
// backlog. The server sets it from its descriptor limit.
inline constexpr std::size_t kMaxRelayConnections = 16384;
// The opening request is read as headers only, at most this large.
inline constexpr std::size_t kMaxOpeningRequestBytes = 8 * 1024;
// One client address may hold at most this many of those connections, and at
// most this many still in their opening handshake; further ones from it are
// closed at once, unanswered.
inline constexpr std::size_t kMaxRelayConnectionsPerAddress = kMaxRelayConnections / 4;
inline constexpr std::size_t kMaxRelayHandshakesPerAddress = 64;
// Host connections from one client address, parked and paired alike; a
// further host from it is answered 503 before the upgrade, unless its own
// remote ID already holds a host connection from there, one of which it then
// ends. Filling the relay takes 64 addresses and as many bound remote IDs as
// it has places, parking or pairing, while an office of a few hundred
// machines behind one NAT address still parks every one.
inline constexpr std::size_t kMaxHostConnectionsPerAddress = 256;
// Live host connections of one remote ID, parked and paired together. A new
// host at this bound ends the ID's oldest connection and is never refused, so
// a node whose dead connections are still held is not locked out.
inline constexpr std::size_t kMaxHostConnectionsPerId = 4;
// Time from accepting a connection to the end of its opening handshake; also
// bounds a closing handshake, and how long a viewer waits for its parked host
// to finish the message it is sending.
inline constexpr std::chrono::milliseconds kRelayHandshakeTimeout{10000};
// Every connection the relay holds, parked or paired, gets a WebSocket Ping
// this often. It ends on either of two counts, each over the receive
// deadline: nothing (any frame, a Pong included) arrived from it during time
// the relay was reading it, or a write to it made no progress (no byte
// acknowledged by its peer). Time the relay holds back reading a host whose
// viewer is behind, or its read waits behind its own write to that peer, is
// not counted against the peer. A path that died silently is found within
// about a minute and a half, at a cost of a few bytes a minute. When either
// side of a pair misses its deadline, both sides close.
// Both figures are the clients' own (relay_address/relay_ping.hpp).
inline constexpr std::chrono::seconds kRelayPingInterval = relay_address::kDefaultRelayPingInterval;
inline constexpr std::chrono::milliseconds kRelayReceiveDeadline =
    relay_address::relay_receive_deadline(kRelayPingInterval);
// What waits in the relay's sockets, so that what a viewer sees is current
// and a Ping is not stuck behind seconds of old frames on a slow path. Bytes
// written and not yet sent on a connection: beyond this the relay's writes
// wait until the socket drains (TCP_NOTSENT_LOWAT on every accepted socket;
// the kernel may take up to one more segment past it).
inline constexpr int kRelayUnsentBytes = 8 * 1024;
// The receive buffer of every accepted socket (SO_RCVBUF, set on the listener
// so that the window is small from the handshake on): what a host has sent
// and the relay has not read yet, while its viewer is behind, stays within
// about this (the kernel doubles it for its own accounting, and on loopback
// lets up to about twice this wait). Small also because Linux reopens a
// closed window only once about a segment's worth is free, and a loopback
// segment is up to 64 KiB: a host sending faster than its viewer reads then
// gets room each time the relay has passed on about this much, within two
// seconds at 20 KB/s, not only after seconds. It caps one connection's
// inbound rate at about this much per round trip (32 KiB at 100 ms is
// 330 KB/s, 1.6 MB/s at 20 ms).
inline constexpr int kRelayReceiveBufferBytes = 32 * 1024;
// The payload of the relay's own Pings. A Pong that answers one ends at the
// relay; every other Ping and Pong passes between the two sides of a pair.
inline constexpr std::string_view kRelayPingPayload = "relay";
// Console lines about refused connections in any one second; the rest are
// counted in one line.
inline constexpr std::size_t kMaxRefusalLinesPerSecond = 20;

struct RelayLimits {
  std::size_t max_connections = kMaxRelayConnections;
  std::size_t max_opening_request_bytes = kMaxOpeningRequestBytes;
  std::size_t max_connections_per_address = kMaxRelayConnectionsPerAddress;
  std::size_t max_handshakes_per_address = kMaxRelayHandshakesPerAddress;
  std::size_t max_host_connections_per_address = kMaxHostConnectionsPerAddress;
  std::size_t max_host_connections_per_id = kMaxHostConnectionsPerId;
  std::chrono::milliseconds handshake_timeout = kRelayHandshakeTimeout;
  // The server sets both from HARBORVALE_RELAY_PING_SECONDS; tests shorten them.
  std::chrono::milliseconds ping_interval = kRelayPingInterval;
  std::chrono::milliseconds receive_deadline = kRelayReceiveDeadline;
  std::size_t refusal_lines_per_second = kMaxRefusalLinesPerSecond;
  // "waiting for a peer" lines one remote ID shows per window (logging::SourceLines).
  std::size_t waiting_lines_per_window = logging::kSourceLinesShownPerWindow;
  // Peers whose connections count under the client address their opening
  // request names (addresses::kClientAddressHeader). Until it is read, such a
  // connection counts only against `max_connections`.
  addresses::TrustedProxies trusted_proxies;
};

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
                                                             std::shared_ptr<admission::Admission> admission,
                                                             std::shared_ptr<const RelayConsole> console,
                                                             RelayLimits limits = {});

}  // namespace harborvale::relay
