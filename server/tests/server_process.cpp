/*
 * Starts the real server as a child process for the tests and watches it. command builds the
 * program line, and can wrap the server in prlimit and setpriv to fix its descriptor limits; the
 * constructor adds loopback bind addresses and hands everything to test_support::Child. The
 * servers bind port 0, so wait_until_serving and relay_port poll the child's output and its
 * listening sockets to learn the ports actually taken. NodeHeartbeat runs a background thread that
 * registers a node again and again until its destructor sets stop_ and joins.
 */
#include "server_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace harborvale::server_tests {
namespace {

using namespace std::chrono_literals;

// try_emplace adds only keys that are missing, so a bind the test set itself, even nullopt, wins
// over these defaults.
test_support::Environment with_loopback_binds(test_support::Environment env) {
  env.try_emplace("HARBORVALE_SERVER_BIND", "127.0.0.1:0");
  env.try_emplace("HARBORVALE_RELAY_BIND", "127.0.0.2:0");
  return env;
}

// The program and its arguments: the server itself, or util-linux's prlimit,
// which sets the limits and runs the server, under setpriv, which takes away
// root's capability to raise them again.
struct Command {
  std::string program;
  std::vector<std::string> args;
};
// With descriptor_limit 1500 and soft 900 this yields prlimit --nofile=900:1500 server. Run as
// root without may_raise_hard_limit, it becomes setpriv --bounding-set=-sys_resource
// /usr/bin/prlimit --nofile=900:1500 server. Without a soft limit, both sides take the hard value.
Command command(const ServerLaunch& launch) {
  if (!launch.descriptor_limit) return {HARBORVALE_SERVER_BINARY, {}};
  const std::string hard = std::to_string(*launch.descriptor_limit);
  const std::string soft = launch.soft_descriptor_limit ? std::to_string(*launch.soft_descriptor_limit) : hard;
  Command limited{"/usr/bin/prlimit", {"--nofile=" + soft + ":" + hard, HARBORVALE_SERVER_BINARY}};
  if (geteuid() == 0 && !launch.may_raise_hard_limit) {
    // Inserts the current program, prlimit, as setpriv's command before the next line overwrites
    // program; swapping the two lines would make setpriv run itself.
    limited.args.insert(limited.args.begin(), {"--bounding-set=-sys_resource", limited.program});
    limited.program = "/usr/bin/setpriv";
  }
  return limited;
}

}  // namespace

// command is called twice, once for the program and once for the args; it depends only on launch
// and geteuid, so both calls agree.
ServerProcess::ServerProcess(const std::filesystem::path& working_dir, test_support::Environment env,
                             ServerLaunch launch)
    : child_(command(launch).program, command(launch).args, with_loopback_binds(std::move(env)), working_dir, "server",
             test_support::ChildIo{.input = std::nullopt, .output_to_pipe = launch.output_to_pipe}) {}

// Killed at once: no test here is about how the server ends.
ServerProcess::~ServerProcess() { child_.kill(); }

std::uint16_t ServerProcess::relay_port(const std::string& address) {
  return test_support::poll_until([&] { return test_support::listening_port(child_.pid(), address); }, 20s)
      .value_or(0);
}

std::uint16_t ServerProcess::wait_until_serving(const std::string& address) {
  // The listening line shows the configured bind, with port 0, not the port taken, so once it
  // appears the real port is looked up by pid.
  const auto port = test_support::poll_until(
      [&]() -> std::optional<std::uint16_t> {
        if (child_.out().find("Harborvale Server listening on http://") != std::string::npos) {
          if (auto found = test_support::listening_port(child_.pid(), address)) return found;
        }
        // A finished process yields 0, which ends polling at once and reads as a failed start
        // instead of using up the full 20 s.
        if (!child_.running()) return 0;
        return std::nullopt;
      },
      20s);
  if (port && *port != 0) return *port;
  ADD_FAILURE() << "server did not start; stdout: " << standard_output() << " stderr: " << standard_error();
  return 0;
}

NodeHeartbeat::NodeHeartbeat(std::uint16_t port, std::string source, std::string register_body) {
  // Each pass waits before it sends, so the first beat goes out 10 s after construction. The lock
  // is dropped around the request so the destructor can set stop_ meanwhile. The stop_ predicate
  // also catches a notify that arrived while nothing was waiting.
  thread_ = std::thread([this, port, source = std::move(source), body = std::move(register_body)] {
    std::unique_lock lock(mutex_);
    auto wait = 10s;
    while (!wake_.wait_for(lock, wait, [this] { return stop_; })) {
      lock.unlock();
      bool accepted = false;
      try {
        accepted =
            test_support::http_request_from(source, port, "POST", "/v1/nodes/register", body, {}, 10s).status == 200u;
      } catch (...) {
      }
      // A thrown request counts as refused, so it too is retried after 1 s.
      wait = accepted ? 10s : 1s;
      lock.lock();
    }
  });
}

NodeHeartbeat::~NodeHeartbeat() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  // join may wait for a request in flight, up to its 10 s time-out.
  thread_.join();
}

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  return child_.wait_exit(timeout);
}

}  // namespace harborvale::server_tests
