#include "client_fixture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace harborvale::client_tests {

using namespace std::chrono_literals;

bool server_available() {
#ifdef HV_SERVER_BINARY
  return true;
#else
  return false;
#endif
}

ServerProcess::ServerProcess(const std::string& dir) {
#ifdef HV_SERVER_BINARY
  // A port found free can be taken by someone else before the server binds
  // it; try again with new ports then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int http_port = free_port();
    const int relay_port = free_port();
    auto process = std::make_unique<Running>(
        HV_SERVER_BINARY, std::vector<std::string>{},
        Environment{{"HARBORVALE_SERVER_BIND", fmt::format("127.0.0.1:{}", http_port)},
                    {"HARBORVALE_RELAY_BIND", fmt::format("127.0.0.1:{}", relay_port)},
                    {"HARBORVALE_DB_PATH", dir + "/db/nodes.sqlite3"}});
    if (process->wait_for_out("Harborvale Server listening", 20s)) {
      url_ = fmt::format("http://127.0.0.1:{}", http_port);
      relay_url_ = fmt::format("ws://127.0.0.1:{}/v1/relay", relay_port);
      process_ = std::move(process);
      return;
    }
  }
  ADD_FAILURE() << "server did not start";
#else
  (void)dir;
#endif
}

void ClientTest::SetUp() {
  dir_ = fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
  appdata_ = dir_ + "/appdata";
  std::filesystem::create_directories(appdata_);
}

void ClientTest::TearDown() {
  server_.reset();
  std::filesystem::remove_all(dir_);
}

void ClientTest::start_server() {
  if (!server_available()) GTEST_SKIP() << "no server program in this build";
  server_ = std::make_unique<ServerProcess>(dir_);
}

Environment ClientTest::client_env() const {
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
  for (const auto& [name, value] : extra) env[name] = value;
  return run_to_end(HV_CLIENT_BINARY, args, env);
}

std::filesystem::path ClientTest::profile_file() const {
  return std::filesystem::path(appdata_) / "Harborvale" / "node-profile.json";
}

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
