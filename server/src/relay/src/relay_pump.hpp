#pragma once

// The pumps of a paired session and the piece buffers they share.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>

namespace harborvale::relay {

using RelayStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// A message larger than this passes through the relay in pieces of at most
// this size, each passed on as it arrives; smaller ones leave as one frame.
// Small, so that what a session holds stays within a frame or two of video
// on a slow path, and so that the relay reads a host whose viewer is behind
// every time a piece has left rather than every few seconds (its receive
// window then reopens well within the host's deadline). With its 4-byte
// header a full piece is one 8 KiB frame.
inline constexpr std::size_t kRelayPieceBytes = 8 * 1024 - 4;
// A piece leaves in frames of at most this size, and the relay's own Ping
// and its WebSocket layer's Pongs go out between them: on a 20 KB/s path a
// frame takes under a second, so they never wait behind seconds of video, and
// a read held until its Pong is written goes on soon.
inline constexpr std::size_t kRelayFrameBytes = 16 * 1024;
// Buffers of that size kept for the whole relay (2 MiB): made and touched at
// start-up, so that the first frames of many hosts at once do not all pay for
// fresh pages, and kept idle after a burst at most this many.
inline constexpr std::size_t kRelayPieceBuffers = 256;

// Makes the pumps' `kRelayPieceBuffers` piece buffers ready; safe to call
// while pumps run. `run_relay_server` calls it on a thread of its own as it
// starts; without it they are made on demand.
void reserve_relay_piece_buffers();

// One direction of a paired session: passes messages from `from` to `to` until
// `from` closes or fails or a write fails, then closes `to` with a Close frame
// without code. Both streams must be driven from the calling coroutine's strand.
boost::asio::awaitable<void> relay_pump(RelayStream& from, RelayStream& to);

// How the relay keeps watch over a paired session's two connections.
struct SessionKeepalive {
  std::chrono::milliseconds ping_interval;
  std::chrono::milliseconds receive_deadline;
  // When the host, parked until now, last sent a byte.
  std::chrono::steady_clock::time_point host_last_received;
};

// A paired session: a pump each way, and the relay's Pings to both sides.
// When either side misses its receive deadline, or a write to it makes no
// progress for that long, its TCP connection is reset, so its pump ends and
// gives the other side a Close frame; a side that has not finished closing a
// quarter deadline later is closed too. Returns once both pumps have ended.
// Both streams must be driven from the calling coroutine's strand.
boost::asio::awaitable<void> relay_session(RelayStream& host, RelayStream& viewer, SessionKeepalive keepalive);

}  // namespace harborvale::relay
