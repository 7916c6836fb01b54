#pragma once

// Programs as child processes for tests: each with its output in files, its
// own environment, and stopped by its process ID.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harborvale/test_support/files.hpp"

namespace harborvale::test_support {

// Variables laid over this process's environment; nullopt removes one.
using Environment = std::map<std::string, std::optional<std::string>>;

enum class Stream { Out, Err };

// Where a child's standard streams come from and go to, besides the defaults
// (input from /dev/null, output into files).
struct ChildIo {
  // Standard input read from this file.
  std::optional<std::filesystem::path> input;
  // Standard output into a pipe the test reads, and can close (see
  // close_output) to see how the child copes without a reader.
  bool output_to_pipe = false;
};

// How wait_for_line looks.
struct LineWait {
  Stream stream = Stream::Out;
  // Only lines after the last one a `next` wait returned on that stream: for
  // a line that comes again, each wait takes the following one.
  bool next = false;
  std::chrono::milliseconds limit = kPatience;
};

class Child {
 public:
  // Starts `program` (searched in PATH when it names no folder) in `dir` with
  // this process's environment without any HARBORVALE_ variable, then `env`;
  // its output goes to <tag>.out and <tag>.err in `dir`.
  Child(const std::string& program, std::vector<std::string> args, const Environment& env,
        const std::filesystem::path& dir, const std::string& tag, const ChildIo& io = {});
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
  // Everything the child has written so far.
  std::string out() const;
  std::string err() const;
  std::string describe() const;

  // The first whole output line holding `needle`, once it is there; nothing
  // when `how.limit` passes first.
  std::optional<std::string> wait_for_line(const std::string& needle, const LineWait& how = {});
  // How many output lines hold `needle` now.
  std::size_t count_lines(const std::string& needle) const;

  // Closes the test's end of an output pipe: the child's later writes fail.
  void close_output();

  // SIGTERM, then SIGKILL when the child has not ended within the patience.
  void stop();
  // SIGKILL at once.
  void kill();

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  int out_pipe_ = -1;
  bool piped_ = false;
  mutable std::string piped_out_;
  std::size_t next_out_ = 0;
  std::size_t next_err_ = 0;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::optional<int> exit_code_;
};

// Runs `program` with `args` (searched in PATH) and `env` added to this
// process's environment, to its end or for at most `limit`; true when it
// exited with code 0.
bool run_tool(const std::string& program, const std::vector<std::string>& args, const Environment& env = {},
              std::chrono::milliseconds limit = kPatience);

// Resident memory of process `pid` (VmRSS in /proc), in bytes; 0 when unknown.
std::size_t resident_bytes(pid_t pid);

}  // namespace harborvale::test_support
