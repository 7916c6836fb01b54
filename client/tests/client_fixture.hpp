#pragma once

// Runs the built client program with a private profile folder, and the real
// server on free loopback ports.

#include "process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace harborvale::client_tests {

class ServerProcess {
 public:
  // Starts the server with its database in `dir`; fails the test when it does
  // not come up.
  explicit ServerProcess(const std::string& dir);

  const std::string& url() const { return url_; }
  const std::string& relay_url() const { return relay_url_; }
  // The running server, to read its console.
  Running& process() { return *process_; }

 private:
  std::unique_ptr<Running> process_;
  std::string url_;
  std::string relay_url_;
};

bool server_available();

class ClientTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The client's environment: its own APPDATA, no display, no token; the
  // server URL and relay URL when a server runs.
  Environment client_env() const;

  Finished client(const std::vector<std::string>& args, const Environment& extra = {}) const;

  // Starts the server for this test (skips the test when there is none).
  void start_server();

  std::filesystem::path profile_file() const;

  std::string dir_;
  std::string appdata_;
  std::unique_ptr<ServerProcess> server_;
};

// The help text as the client prints it.
std::string help_text();

}  // namespace harborvale::client_tests
