#pragma once

// Bounds what waits unsent in a connected TCP socket, so that on a slow path
// the newest data waits in the program (where newer data can replace it)
// rather than in the kernel, and a control frame written after it leaves
// within a few seconds.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace harborvale::platform {

// A socket as the system names it: a descriptor, or a Windows SOCKET.
using NativeSocket = std::uintptr_t;

// Where the system can bound the unsent bytes alone (TCP_NOTSENT_LOWAT), the
// socket takes no more once this many wait unsent: about one piece of a
// written message.
inline constexpr std::size_t kMaxUnsentSocketBytes = 16 * 1024;
// Where it can bound only the whole send buffer (unsent and unacknowledged
// bytes together), the buffer's fixed size; automatic sizing is then off.
inline constexpr std::size_t kFixedSocketSendBufferBytes = 64 * 1024;

// Applies this system's bound to `socket`. The error is the system's reason;
// the socket works unbounded after a failure.
std::expected<void, std::string> bound_unsent_bytes(NativeSocket socket);

}  // namespace harborvale::platform
