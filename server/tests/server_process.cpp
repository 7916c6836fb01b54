#include "server_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace harborvale::server_tests {
namespace {

using namespace std::chrono_literals;

test_support::Environment with_loopback_binds(test_support::Environment env) {
  env.try_emplace("HARBORVALE_SERVER_BIND", "127.0.0.1:0");
  env.try_emplace("HARBORVALE_RELAY_BIND", "127.0.0.2:0");
  return env;
}

std::vector<std::string> arguments(const ServerLaunch& launch) {
  // util-linux's prlimit sets both limits and then runs the server.
  if (launch.descriptor_limit) {
    return {"--nofile=" + std::to_string(*launch.descriptor_limit), HARBORVALE_SERVER_BINARY};
  }
  return {};
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& working_dir, test_support::Environment env,
                             ServerLaunch launch)
    : child_(launch.descriptor_limit ? "/usr/bin/prlimit" : HARBORVALE_SERVER_BINARY, arguments(launch),
             with_loopback_binds(std::move(env)), working_dir, "server",
             test_support::ChildIo{.input = std::nullopt, .output_to_pipe = launch.output_to_pipe}) {}

// Killed at once: no test here is about how the server ends.
ServerProcess::~ServerProcess() { child_.kill(); }

std::uint16_t ServerProcess::relay_port() {
  return test_support::poll_until([&] { return test_support::listening_port(child_.pid(), "0200007F"); }, 20s)
      .value_or(0);
}

std::uint16_t ServerProcess::wait_until_serving() {
  const auto port = test_support::poll_until(
      [&]() -> std::optional<std::uint16_t> {
        if (child_.out().find("Harborvale Server listening on http://") != std::string::npos) {
          if (auto found = test_support::listening_port(child_.pid(), "0100007F")) return found;
        }
        if (!child_.running()) return 0;
        return std::nullopt;
      },
      20s);
  if (port && *port != 0) return *port;
  ADD_FAILURE() << "server did not start; stdout: " << standard_output() << " stderr: " << standard_error();
  return 0;
}

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  return child_.wait_exit(timeout);
}

}  // namespace harborvale::server_tests
