#pragma once

// What the load tool measures besides its own clocks: another process's CPU
// time and memory from /proc, and percentiles of a set of samples.

#include <optional>
#include <vector>

namespace relay_load {

struct ProcessSample {
  double cpu_seconds = 0;  // user + system
  long rss_kib = 0;
  long peak_rss_kib = 0;
};

// Reads /proc/<pid>/stat and /proc/<pid>/status; nothing when the process is gone.
std::optional<ProcessSample> sample_process(int pid);

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

// Sorts `samples` in place.
Percentiles percentiles(std::vector<double>& samples);

// Pins the calling thread to one processor; a negative number leaves it free.
void pin_thread(int cpu);

}  // namespace relay_load
