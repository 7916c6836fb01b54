#pragma once

// Child processes for the command-line tests: run one to its end, or keep one
// running and read its output lines as they come.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harborvale::client_tests {

using Environment = std::map<std::string, std::optional<std::string>>;  // nullopt: unset

struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` and this process's environment changed by `env`,
// waits for it (at most `limit`, then kills it) and returns what it wrote.
Finished run_to_end(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

class Running {
 public:
  Running(const std::string& program, const std::vector<std::string>& args, const Environment& env);
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

  // Waits until standard output (or standard error) holds a line containing
  // `needle` after the lines already taken, and returns that line.
  std::optional<std::string> wait_for_out(const std::string& needle, std::chrono::milliseconds limit);
  std::optional<std::string> wait_for_err(const std::string& needle, std::chrono::milliseconds limit);

  // Exit code when the process has ended, nullopt while it runs.
  std::optional<int> exit_code();
  // Blocks until the process ends and gives its exit code.
  int wait();

  // Reads until both output streams end (the process and any children that
  // hold them are gone); false when `limit` passes first.
  bool drain(std::chrono::milliseconds limit);
  const std::string& all_out() const { return out_.buffer; }
  const std::string& all_err() const { return err_.buffer; }

  pid_t pid() const { return pid_; }

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;
    std::size_t taken = 0;
    bool eof = false;
  };
  std::optional<std::string> wait_for(Stream& stream, const std::string& needle, std::chrono::milliseconds limit);
  void pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  Stream out_, err_;
  std::optional<int> exit_code_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// A fresh folder under the system's temporary folder, removed by the caller.
std::string fresh_dir(const std::string& tag);

}  // namespace harborvale::client_tests
