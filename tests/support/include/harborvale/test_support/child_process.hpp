#pragma once

// Our programs as child processes for cross-program tests: each with its
// output in files, its own environment, and stopped by its process ID.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harborvale::test_support {

// Every wait in these tests: generous, because sanitizer builds under a
// loaded machine start, capture and draw slowly.
inline constexpr std::chrono::seconds kPatience{30};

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

std::string read_file(const std::filesystem::path& path);

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Child {
 public:
  // Starts `program` in `dir` with this process's environment without any
  // HARBORVALE_ variable, then `env`; its output goes to <tag>.out and
  // <tag>.err in `dir`.
  Child(const std::string& program, std::vector<std::string> args, const std::map<std::string, std::string>& env,
        const std::filesystem::path& dir, const std::string& tag);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code once the child has ended by itself; nullopt while it runs
  // or when a signal ended it.
  std::optional<int> exit_code();
  // The exit code once the child has ended, waiting up to `limit` for it.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kPatience);
  std::string out() const;
  std::string err() const;
  std::string describe() const;

  // The first whole output line holding `needle`, once it is there.
  std::optional<std::string> wait_for_line(const std::string& needle);
  // How many output lines hold `needle` now.
  std::size_t count_lines(const std::string& needle) const;

  // SIGTERM, then SIGKILL when the child has not ended within the patience.
  void stop();

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::optional<int> exit_code_;
};

// Runs `program` with `args` (searched in PATH) and `env` added to this
// process's environment, to its end or for at most `limit`; true when it
// exited with code 0.
bool run_tool(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {},
              std::chrono::milliseconds limit = kPatience);

}  // namespace harborvale::test_support
