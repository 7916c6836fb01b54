#include "harborvale/server/process_setup.hpp"

#include <sys/resource.h>

#include <csignal>

namespace harborvale::server {

std::size_t prepare_server_process() {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t relay_connection_budget(std::size_t descriptor_limit) {
  // Even a tiny limit leaves the relay a few connections to work with.
  constexpr std::size_t kMinimum = 16;
  return descriptor_limit > kReservedDescriptors + kMinimum ? descriptor_limit - kReservedDescriptors : kMinimum;
}

}  // namespace harborvale::server
