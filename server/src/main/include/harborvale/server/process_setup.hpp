#pragma once

// Process-wide settings the server makes before either half starts.

#include <cstddef>

namespace harborvale::server {

// Descriptors kept back from the relay for the HTTP half (its connections,
// listener, database and journal files) and the console.
inline constexpr std::size_t kReservedDescriptors = 512;

// Ignores SIGPIPE, so a console whose reader is gone, or a peer gone mid-write,
// gives a failed write instead of ending the process; and raises the soft
// descriptor limit to the hard one. Returns the descriptor limit now in force.
std::size_t prepare_server_process();

// How many connections the relay may hold with `descriptor_limit` in force,
// leaving the reserve to the HTTP half.
std::size_t relay_connection_budget(std::size_t descriptor_limit);

}  // namespace harborvale::server
