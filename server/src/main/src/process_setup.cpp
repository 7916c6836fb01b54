#include "harborvale/server/process_setup.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace harborvale::server {
namespace {

// HTTP connections get up to a quarter of the usable descriptors.
constexpr std::size_t kHttpShare = 4;

std::size_t as_count(rlim_t value) {
  return value == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20 : static_cast<std::size_t>(value);
}

// The most descriptors the kernel lets any process have.
rlim_t kernel_descriptor_ceiling(rlim_t fallback) {
  rlim_t ceiling = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
  return ceiling == 0 ? fallback : ceiling;
}

}  // namespace

DescriptorLimit prepare_server_process(std::size_t wanted) {
  std::signal(SIGPIPE, SIG_IGN);
  // What the server creates (the database, its journal files, their folder)
  // is its owner's only: the registry holds password hashes.
  umask(077);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {1024, 1024};
  const std::size_t before = as_count(limit.rlim_cur);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    // Only a process allowed to raise resource limits (root) gets past the hard one.
    const rlim_t ceiling = std::min<rlim_t>(wanted, kernel_descriptor_ceiling(limit.rlim_max));
    const rlimit raised{ceiling, ceiling};
    if (ceiling > limit.rlim_max && setrlimit(RLIMIT_NOFILE, &raised) == 0) return {before, as_count(ceiling)};
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return {before, as_count(limit.rlim_cur)};
}

DescriptorBudget descriptor_budget(std::size_t descriptor_limit, std::size_t max_http_connections,
                                   std::size_t max_relay_connections) {
  // Even a tiny limit leaves each half a few connections to work with.
  constexpr std::size_t kMinimum = 16;
  const std::size_t usable = descriptor_limit > kSpareDescriptors + 2 * kMinimum
                                 ? descriptor_limit - kSpareDescriptors
                                 : 2 * kMinimum;
  // The relay, whose peers are many and long-lived, gets the rest.
  const std::size_t http = std::clamp(usable / kHttpShare, kMinimum, max_http_connections);
  const std::size_t relay = std::clamp(usable - http, kMinimum, max_relay_connections);
  return DescriptorBudget{http, relay};
}

std::size_t descriptors_wanted(std::size_t max_http_connections, std::size_t max_relay_connections) {
  return kSpareDescriptors +
         std::max(max_http_connections * kHttpShare, max_http_connections + max_relay_connections);
}

}  // namespace harborvale::server
