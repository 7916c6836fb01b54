// Runs the host agent, as the client's daemon runs it, against a relay for a
// while and reports the CPU this process spent per frame sent.
//
//   agent_load URL SECONDS
//
// The first frames are not counted: connecting and the first captures set up
// buffers and the shared-memory segment once. One line of key=value results
// goes to standard output.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "harborvale/agent/host_agent.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace harborvale;

double cpu_seconds() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index == 14) utime = std::stoul(field);
    if (index == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::uint64_t frames_sent(const agent::SharedHostStatus& status) {
  auto record = status->lock();
  return record ? (**record).frames_sent : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: agent_load URL SECONDS\n");
    return 2;
  }
  const std::string url = argv[1];
  const double seconds = std::stod(argv[2]);
  auto status = agent::new_host_status();
  agent::AgentConsole quiet{[](std::string_view) {}, [](std::string_view line) { fmt::print(stderr, "{}\n", line); }};
  std::jthread agent_thread([&](std::stop_token stop) {
    agent::run_host_agent_until(agent::RelayEndpoint{url, {}}, status, agent::HostAgentParts::platform_defaults(),
                                quiet, stop);
  });

  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (frames_sent(status) < 3 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto first = frames_sent(status);
  if (first < 3) {
    fmt::print(stderr, "agent_load: no frames sent\n");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto frames = frames_sent(status) - first;
  std::uint64_t failures = 0;
  if (auto record = status->lock()) failures = (**record).capture_failures;
  fmt::print("label=agent frames={} fps={:.2f} cpu_s={:.3f} cpu_ms_per_frame={:.2f} capture_failures={}\n", frames,
             static_cast<double>(frames) / wall, cpu, frames ? cpu * 1e3 / static_cast<double>(frames) : 0.0,
             failures);
  std::fflush(nullptr);
  std::_Exit(0);
}
