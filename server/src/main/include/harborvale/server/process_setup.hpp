#pragma once

// Process-wide settings the server makes before either half starts.

#include <cstddef>

namespace harborvale::server {

// Descriptors the process needs besides connections: listeners, database and
// journal files, the console, the runtimes' own.
inline constexpr std::size_t kSpareDescriptors = 64;

// Ignores SIGPIPE, so a console whose reader is gone, or a peer gone mid-write,
// gives a failed write instead of ending the process; sets the file mode
// creation mask to 077; and raises the soft descriptor limit to the hard one.
// Returns the descriptor limit now in force.
std::size_t prepare_server_process();

// How the descriptors are shared: the HTTP half's connections are kept in
// reserve, so that a relay flood cannot take the descriptors it needs.
struct DescriptorBudget {
  std::size_t http_connections;
  std::size_t relay_connections;
};
DescriptorBudget descriptor_budget(std::size_t descriptor_limit, std::size_t max_http_connections,
                                   std::size_t max_relay_connections);

}  // namespace harborvale::server
