#pragma once

// A window state whose profile lives in a fresh data folder of its own, and a
// port that refuses connections.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <chrono>
#include <thread>

#include "harborvale/test_support/files.hpp"
#include "harborvale/window_state/connect_form.hpp"
#include "harborvale/window_state/node_panel.hpp"
#include "harborvale/window_state/update_check.hpp"
#include "harborvale/window_state/window_state.hpp"

namespace harborvale::window_state::testing {

class AppTest : public ::testing::Test {
 protected:
  AppTest() : app(std::string(), sample_profile(), agent::new_host_status()) {
    ::setenv("APPDATA", dir_.c_str(), 1);
  }
  ~AppTest() override {
    finish_work();
    if (refusing_ >= 0) ::close(refusing_);
  }

  // Applies the network work under way as the window's frames would, until
  // none is left (without starting the timer's registrations).
  void finish_work() {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
    while (background_work_under_way(app) && std::chrono::steady_clock::now() < deadline) {
      if (auto registered = app.registration.take()) apply_registration(app, *registered);
      poll_connect(app);
      poll_update(app);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(background_work_under_way(app)) << "network work still under way";
  }

  static profile::LocalNodeProfile sample_profile() {
    profile::LocalNodeProfile p;
    p.remote_id = 111222333;
    p.display_name = "desk";
    p.node_secret = "secret-of-the-node";
    return p;
  }

  std::filesystem::path profile_file() const { return dir_ / "Harborvale" / "node-profile.json"; }

  // Makes every later profile save fail: the data folder becomes a file.
  void break_profile_folder() {
    std::filesystem::path blocker = dir_ / "blocker";
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
    ::setenv("APPDATA", (blocker / "inside").c_str(), 1);
  }

  // A 127.0.0.1 port that is bound but not listening, so connections to it are
  // refused at once and no other test can take it meanwhile.
  std::uint16_t refusing_port() {
    refusing_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(refusing_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(refusing_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  WindowState app;

 private:
  const test_support::TempDir data_folder_;
  const std::filesystem::path dir_ = data_folder_.path();
  int refusing_ = -1;
};

}  // namespace harborvale::window_state::testing
