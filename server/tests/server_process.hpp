#pragma once

// Runs the real `server` program in a temporary folder with a chosen
// environment, and talks HTTP to it over loopback.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "harborvale/test_support/child_process.hpp"
#include "harborvale/test_support/process_net.hpp"

namespace harborvale::server_tests {

using test_support::HttpReply;
// One request on a fresh connection to 127.0.0.1:port.
using test_support::http_request;

using test_support::TempDir;

struct ServerLaunch {
  // Standard output goes into a pipe the test reads, and can close.
  bool output_to_pipe = false;
  // Started under this descriptor limit (soft and hard), which the server
  // keeps: as root it is started without the capability to raise it.
  std::optional<unsigned> descriptor_limit;
  // A lower soft limit with it, when set.
  std::optional<unsigned> soft_descriptor_limit = std::nullopt;
  // Keeps root's capability to raise the hard limit.
  bool may_raise_hard_limit = false;
};

class ServerProcess {
 public:
  // Every HARBORVALE_ variable of the test's own environment is removed;
  // `env` then sets (a value) or leaves out (nullopt) each named variable.
  // HTTP binds 127.0.0.1:0 and the relay 127.0.0.2:0 unless `env` says else.
  ServerProcess(const std::filesystem::path& working_dir, test_support::Environment env, ServerLaunch launch = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits for the HTTP listening line and finds the port the HTTP half took
  // on `address` (as test_support::listening_port writes it). Fails the
  // calling test (and returns 0) when the server does not come up.
  std::uint16_t wait_until_serving(const std::string& address = "0100007F");

  // Waits for the process to end and gives its exit code; nullopt on time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The relay's port on `address`, once it is listening; 0 after 20 s without.
  std::uint16_t relay_port(const std::string& address = "0200007F");

  std::string standard_output() const { return child_.out(); }
  std::string standard_error() const { return child_.err(); }
  // Closes the test's end of the output pipe: later console lines fail.
  void close_output_reader() { child_.close_output(); }
  void kill() { child_.kill(); }

  // The process itself, to wait for its console lines.
  test_support::Child& child() { return child_; }
  pid_t pid() const noexcept { return child_.pid(); }
  bool running() { return child_.running(); }

 private:
  test_support::Child child_;
};

// A node kept online while it lives: its registration sent again every 10 s
// from `source`, as its daemon would, for a test whose length depends on the
// machine and may outlast the node's online window. The body is the one the
// test registered with (a protected node's secret and password included), so
// each beat is accepted; a refused or failed beat is tried again a second later.
class NodeHeartbeat {
 public:
  NodeHeartbeat(std::uint16_t port, std::string source, std::string register_body);
  ~NodeHeartbeat();
  NodeHeartbeat(const NodeHeartbeat&) = delete;
  NodeHeartbeat& operator=(const NodeHeartbeat&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace harborvale::server_tests
