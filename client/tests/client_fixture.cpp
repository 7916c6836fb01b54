/*
 * Implements ClientTest, which gives each test a temp folder with its own appdata subfolder. Each
 * client run is a child process whose environment is kept apart from the machine's settings. It
 * can also start the server binary so the client's server and relay URLs point at it. client_env
 * reads server_ on every run, so start_server must come before the client calls that need those
 * URLs. Whether a server exists at all is fixed at build time by HV_SERVER_BINARY.
 */
#include "client_fixture.hpp"

#include <fmt/format.h>

#include <chrono>

namespace harborvale::client_tests {

// Decided at compile time by whether the build defines the server binary path.
bool server_available() {
#ifdef HV_SERVER_BINARY
  return true;
#else
  return false;
#endif
}

// Created before any run, so the client finds an existing folder to write its profile into.
void ClientTest::SetUp() {
  appdata_ = dir_ + "/appdata";
  std::filesystem::create_directories(appdata_);
}

// Drops the server in TearDown, which runs before the fixture's TempDir is destroyed.
void ClientTest::TearDown() { server_.reset(); }

void ClientTest::start_server() {
#ifdef HV_SERVER_BINARY
  server_ = std::make_unique<test_support::ServerUnderTest>(HV_SERVER_BINARY, temp_.path());
  // A start failure is recorded rather than thrown, so callers check HasFailure before using the
  // server.
  if (!server_->start()) ADD_FAILURE() << "server did not start\n" << server_->child().describe();
#else
  // Skipping inside a helper only marks the test; callers must check IsSkipped and return, as the
  // server tests do.
  GTEST_SKIP() << "no server program in this build";
#endif
}

Environment ClientTest::client_env() const {
  // The nullopt entries stand for the display, token and server settings the header says the
  // client runs without, unless a server fills the URLs below.
  Environment env{{"APPDATA", appdata_},
                  {"COMPUTERNAME", "test-node"},
                  {"DISPLAY", std::nullopt},
                  {"HARBORVALE_ACCESS_TOKEN", std::nullopt},
                  {"HARBORVALE_SERVER_URL", std::nullopt},
                  {"HARBORVALE_RELAY_URL", std::nullopt}};
  if (server_) {
    env["HARBORVALE_SERVER_URL"] = server_->url();
    env["HARBORVALE_RELAY_URL"] = server_->relay_url();
  }
  return env;
}

Finished ClientTest::client(const std::vector<std::string>& args, const Environment& extra) const {
  Environment env = client_env();
  // Entries in extra override same-named ones from client_env, for example an empty
  // HARBORVALE_SERVER_URL.
  for (const auto& [name, value] : extra) env[name] = value;
  // ++runs_ gives each child a distinct name (client-1, client-2, …); runs_ is mutable so this
  // const method can count.
  Child run(HV_CLIENT_BINARY, args, env, temp_.path(), fmt::format("client-{}", ++runs_));
  (void)run.wait_exit(std::chrono::minutes(1));
  // Killing after the wait keeps a run that overran the minute from outliving the test. A missing
  // exit code then reads as -1.
  run.kill();
  return {run.exit_code().value_or(-1), run.out(), run.err()};
}

std::filesystem::path ClientTest::profile_file() const {
  return std::filesystem::path(appdata_) / "Harborvale" / "node-profile.json";
}

// Must match the client's output byte for byte, since tests compare standard output to it whole.
std::string help_text() {
  return "Harborvale Node commands:\n"
         "  app (default, sem argumentos)\n"
         "  daemon\n"
         "  id\n"
         "  set-password <password>\n"
         "  disable-password\n"
         "  set-display-name <display_name>\n"
         "  connect-id <target_remote_id> [password]\n"
         "  status-id <target_remote_id>\n"
         "  register-user <email> <password>\n"
         "  login <email> <password>\n"
         "  register-device <owner_user_id> <device_name> <hostname>\n"
         "  open-session <owner_user_id> <device_id>\n"
         "  close-session <owner_user_id> <session_id>\n"
         "  heartbeat <owner_user_id> <device_id>\n"
         "  send-input <owner_user_id>\n"
         "\n"
         "Configure server url with HARBORVALE_SERVER_URL (default: https://api.harborvale.example)\n";
}

}  // namespace harborvale::client_tests
