#pragma once

// Every limit of the HTTP server, in one place: what one connection, one
// client and all of them together may hold, and for how long.
// HttpServerOptions takes its defaults from here.
//
// Each per-address share below also holds per customer
// (addresses::customer_key: an IPv6 /48, IPv4 by itself) at
// addresses::customer_allowance of it, so that one customer's many /64s
// count as a few addresses, not as hundreds.

#include <chrono>
#include <cstddef>

namespace harborvale::http {

// Connections open at once. Once they are all open, a newcomer from a client
// (customer key) holding fewer takes the place of the oldest connection still
// waiting to hand over a request (idle, or sending its head or body) of the
// client holding the most; where none can be taken, further ones wait in the
// listen backlog, or are answered `too_many_connections_answer` when their
// own client holds the most. Each connection holds at most one request, so
// this also caps the requests waiting for the program.
inline constexpr std::size_t kMaxHttpConnections = 2048;
// Descriptors the server leaves to the rest of the process (listeners, the
// registry's database and journal files, the console, a newcomer accepted at
// the cap and the one whose place it takes): it opens at most the descriptor
// limit (RLIMIT_NOFILE) less this, less what the caller reserves besides (the
// relay's connections), whatever kMaxHttpConnections says.
inline constexpr std::size_t kHttpReservedDescriptors = 64;
// Connections open at once from one client address; further ones are
// answered `too_many_connections_answer` and closed as soon as they are
// accepted, so one address cannot hold every slot.
inline constexpr std::size_t kMaxHttpConnectionsPerAddress = 256;
// The same once more than half of kMaxHttpConnections are open: a few
// addresses at the full share would otherwise hold every slot, while with
// this one filling the rest takes 64 addresses (or 16 customers); beyond
// that, places are taken from whoever holds the most.
inline constexpr std::size_t kMaxHttpConnectionsPerAddressCrowded = 16;
// A request's head (request line and headers); a larger one is answered 400
// and the connection closed.
inline constexpr std::size_t kMaxHttpHeadBytes = 16 * 1024;
// Larger bodies are refused unread, and the connection closes after the answer.
inline constexpr std::size_t kMaxHttpBodyBytes = 1024 * 1024;
// A body no larger than this is read in room of its connection's own and
// never waits behind others: every body the client sends is this small, and
// the connection cap bounds how many there are.
inline constexpr std::size_t kSmallBodyBytes = 16 * 1024;
// Larger bodies being read or waiting for the program, all connections
// together (chunked bodies count as the largest allowed). A connection whose
// body does not fit waits, unread, until others are answered, for at most
// kBodyRoomWait; then it is answered `body_room_answer` (Retry-After
// kBodyRoomRetryAfter) and closed.
inline constexpr std::size_t kMaxBufferedBodyBytes = 32 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kBodyRoomWait{3000};
inline constexpr std::chrono::seconds kBodyRoomRetryAfter{5};
// The most of that one client address may hold: one body of the largest
// size, so that filling the budget takes dozens of addresses; one customer
// holds at most addresses::customer_allowance of it.
inline constexpr std::size_t kMaxBufferedBodyBytesPerAddress = kMaxHttpBodyBytes;
// While the server is contended (a body waits for room, or more than half the
// connections are open), a body must keep arriving at this rate on average,
// counted from the end of a short grace after its head; a slower one is
// answered `slow_body_answer` and its room freed. An uncontended server lets
// a body take until the request deadline.
inline constexpr std::size_t kMinBodyBytesPerSecond = 4 * 1024;
inline constexpr std::chrono::milliseconds kBodyRateGrace{2000};
// How long a connection may take to send a request (head and body, or wait
// for room for its body) and to take its answer. A body still missing then is
// answered `slow_body_answer`.
inline constexpr std::chrono::milliseconds kHttpIoTimeout{30000};
// How long a request's head may take from its first byte to its blank line;
// a connection still sending its head then is closed.
inline constexpr std::chrono::milliseconds kHttpHeadTimeout{10000};
// How long an open connection may wait before the first byte of a request;
// the shorter one applies when more than half the connections are open.
inline constexpr std::chrono::milliseconds kHttpIdleTimeout{10000};
inline constexpr std::chrono::milliseconds kHttpCrowdedIdleTimeout{1000};

}  // namespace harborvale::http
