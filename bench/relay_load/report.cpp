/*
 * Measures another process through procfs (CPU seconds and resident memory), reduces latency
 * samples to nearest-rank percentiles, and pins threads to one processor.
 */
#include "report.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace relay_load {

std::optional<ProcessSample> sample_process(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold blanks; the fields after it are counted from its ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping ") " makes the first token field 3, the process state.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // Fields 14 and 15 are user and system time in clock ticks; reading stops after field 15.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoul(field);
    if (index == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  ProcessSample sample;
  // Ticks become seconds: 250 ticks at 100 ticks a second give 2.5 s.
  sample.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));

  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    // Both values are in kB; stol skips the padding and stops at " kB". If the status file is
    // unreadable, both stay 0.
    if (line.starts_with("VmRSS:")) sample.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) sample.peak_rss_kib = std::stol(line.substr(6));
  }
  return sample;
}

Percentiles percentiles(std::vector<double>& samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    // This is the nearest rank: ceil(q·n) counted from 1. With n = 200 and q = 0.99 the rank is
    // 198, which is index 197; with n = 1 every q gives index 0.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
  };
  return {at(0.50), at(0.99), samples.back()};
}

void pin_thread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

}  // namespace relay_load
