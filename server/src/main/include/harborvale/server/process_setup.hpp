#pragma once

// Process-wide settings the server makes before either half starts.

#include <cstddef>

namespace harborvale::server {

// Descriptors the process needs besides connections: listeners, database and
// journal files, the console, the runtimes' own.
inline constexpr std::size_t kSpareDescriptors = 64;

struct DescriptorLimit {
  std::size_t before;
  std::size_t now;
};

// Ignores SIGPIPE, so a console whose reader is gone, or a peer gone mid-write,
// gives a failed write instead of ending the process; sets the file mode
// creation mask to 077; and raises the descriptor limit: the soft one to the
// hard one, and, where the process may (as root), a hard one below `wanted`
// towards `wanted`, as far as the kernel allows (/proc/sys/fs/nr_open).
DescriptorLimit prepare_server_process(std::size_t wanted);

// How the descriptors are shared: the HTTP half's connections are kept in
// reserve, so that a relay flood cannot take the descriptors it needs.
struct DescriptorBudget {
  std::size_t http_connections;
  std::size_t relay_connections;
};
DescriptorBudget descriptor_budget(std::size_t descriptor_limit, std::size_t max_http_connections,
                                   std::size_t max_relay_connections);
// The descriptor limit at which descriptor_budget gives both halves their most.
std::size_t descriptors_wanted(std::size_t max_http_connections, std::size_t max_relay_connections);

}  // namespace harborvale::server
