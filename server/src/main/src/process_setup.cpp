#include "harborvale/server/process_setup.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

namespace harborvale::server {

std::size_t prepare_server_process() {
  std::signal(SIGPIPE, SIG_IGN);
  // What the server creates (the database, its journal files, their folder)
  // is its owner's only: the registry holds password hashes.
  umask(077);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

DescriptorBudget descriptor_budget(std::size_t descriptor_limit, std::size_t max_http_connections,
                                   std::size_t max_relay_connections) {
  // Even a tiny limit leaves each half a few connections to work with.
  constexpr std::size_t kMinimum = 16;
  const std::size_t usable = descriptor_limit > kSpareDescriptors + 2 * kMinimum
                                 ? descriptor_limit - kSpareDescriptors
                                 : 2 * kMinimum;
  // The HTTP half gets up to a quarter; the relay, whose peers are many and
  // long-lived, the rest.
  const std::size_t http = std::clamp(usable / 4, kMinimum, max_http_connections);
  const std::size_t relay = std::clamp(usable - http, kMinimum, max_relay_connections);
  return DescriptorBudget{http, relay};
}

}  // namespace harborvale::server
