#pragma once

// Runs the built client program with a private profile folder, and the real
// server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harborvale/test_support/child_process.hpp"
#include "harborvale/test_support/process_net.hpp"
#include "harborvale/test_support/system_under_test.hpp"

namespace harborvale::client_tests {

using test_support::Child;
using test_support::Environment;
using test_support::LineWait;
using test_support::Stream;

// How long to wait for a daemon's next registration: its 10-second interval
// plus two requests.
inline constexpr std::chrono::seconds kNextRegistration{20};

// What a client run that has ended left behind.
struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};

bool server_available();

class ClientTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The client's environment: its own APPDATA, no display, no token; the
  // server URL and relay URL when a server runs.
  Environment client_env() const;

  // Runs the client with `args` to its end (at most a minute).
  Finished client(const std::vector<std::string>& args, const Environment& extra = {}) const;

  // Starts the server for this test (skips the test when there is none).
  void start_server();

  std::filesystem::path profile_file() const;

  const test_support::TempDir temp_;
  const std::string dir_ = temp_.path().string();
  std::string appdata_;
  std::unique_ptr<test_support::ServerUnderTest> server_;

 private:
  mutable int runs_ = 0;
};

// The help text as the client prints it.
std::string help_text();

}  // namespace harborvale::client_tests
