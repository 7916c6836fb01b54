#pragma once

// A private Xvfb for one test, on a free display number of its own, stopped at
// the end. Sets DISPLAY for the process while it lives.

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace harborvale::platform::testing {

class Xvfb {
 public:
  // `extra` goes to Xvfb as it is, e.g. {"-extension", "MIT-SHM"} to switch
  // shared-memory images off.
  Xvfb(int width, int height, std::vector<std::string> extra = {}) {
    // A random high display number rather than the lowest free one: a server
    // that another test has just stopped may still be removing the socket
    // files of its number while a new server takes that number over.
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> numbers(200, 30000);
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int number = numbers(random);
      const std::string n = std::to_string(number);
      if (access(("/tmp/.X" + n + "-lock").c_str(), F_OK) == 0 ||
          access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) == 0) {
        continue;
      }
      if (start(n, width, height, extra)) {
        name_ = ":" + n;
        setenv("DISPLAY", name_.c_str(), 1);
        return;
      }
    }
    throw std::runtime_error("cannot start Xvfb");
  }

  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // A connection of the test's own, as a separate X client.
  Display* open() const {
    Display* display = XOpenDisplay(name_.c_str());
    if (display == nullptr) throw std::runtime_error("cannot open " + name_);
    return display;
  }

 private:
  // Starts Xvfb on display :n; true once it is ready for clients (-displayfd
  // reports the number then), false when it ended first (the number was taken).
  bool start(const std::string& n, int width, int height, const std::vector<std::string>& extra) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", ":" + n, "-displayfd", std::to_string(fds[1]),
                                     "-screen", "0", screen, "-nolisten", "tcp",
                                     // A server that resets when its last client leaves
                                     // refuses the next client for a moment.
                                     "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start Xvfb");
    }
    std::string reported;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') reported.push_back(c);
    close(fds[0]);
    if (reported == n) return true;
    stop();
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace harborvale::platform::testing
