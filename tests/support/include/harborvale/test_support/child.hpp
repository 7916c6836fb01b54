#pragma once

// Running our programs as child processes in a test: a private temporary
// folder, a child with its output in files, and a poll with a deadline.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harborvale::test_support {

// Every wait in the process tests: generous, because sanitizer builds under a
// loaded machine start and capture slowly.
inline constexpr std::chrono::seconds kPatience{30};

std::string read_file(const std::filesystem::path& path);

// Polls `ready` every 20 ms until it gives a value or `limit` passes.
template <class Ready>
auto poll_until(Ready&& ready, std::chrono::milliseconds limit = kPatience) -> decltype(ready()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto value = ready()) return value;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "hv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One child program with its output in files, stopped by its process ID.
class Child {
 public:
  // The child runs in `dir` and gets this process's environment without any
  // HARBORVALE_ variable, then `env`. Its output goes to <dir>/<tag>.out and .err.
  Child(const std::string& program, std::vector<std::string> args, const std::map<std::string, std::string>& env,
        const std::filesystem::path& dir, const std::string& tag);
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code once the child has ended (waiting up to `limit`); nullopt
  // when it is still running then or ended by a signal.
  std::optional<int> exit_code(std::chrono::milliseconds limit = kPatience);
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  std::string describe() const;

  // The first whole output line holding `needle`, once it is there, without
  // its line end.
  std::optional<std::string> wait_for_line(const std::string& needle,
                                           std::chrono::milliseconds limit = kPatience);

  // SIGTERM, then SIGKILL when the child has not ended within the patience.
  void stop();

 private:
  void reap(int status);

  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::optional<int> exit_code_;
};

}  // namespace harborvale::test_support
