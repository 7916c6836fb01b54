/*
 * Runs programs as children for tests and reads what they print. Child builds the child's
 * environment from this process's own and reads stdin from a file or /dev/null. Stderr goes to
 * <tag>.err, and stdout goes to <tag>.out or to a nonblocking pipe that out() drains into a
 * buffer. running() reaps the child, and exit_code, wait_exit, stop and kill all go through it.
 */
#include "harborvale/test_support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

extern char** environ;

namespace harborvale::test_support {

namespace fs = std::filesystem;

namespace {

// This process's environment without HARBORVALE_ variables, with `env` laid
// over it.
std::vector<std::string> environment_with(const Environment& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("HARBORVALE_")) continue;
    const auto name = entry.substr(0, entry.find('='));
    if (!env.contains(std::string(name))) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    // A name mapped to no value is left out entirely, so it removes an inherited variable.
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The pointers point into `texts`, which must outlive them unchanged; a null entry ends the list,
// as spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::string& program, std::vector<std::string> args, const Environment& env, const fs::path& dir,
             const std::string& tag, const ChildIo& io)
    : out_path_(dir / (tag + ".out")), err_path_(dir / (tag + ".err")), piped_(io.output_to_pipe) {
  auto entries = environment_with(env);
  auto envp = pointers(entries);
  args.insert(args.begin(), program);
  auto argv = pointers(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  const std::string input = io.input ? io.input->string() : "/dev/null";
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  int pipe_ends[2] = {-1, -1};
  // Both pipe ends are close-on-exec. The dup2 onto fd 1 gives the child a copy without that flag,
  // so only its stdout survives exec. If pipe2 fails, stdout goes to the file instead.
  if (piped_ && pipe2(pipe_ends, O_CLOEXEC) == 0) {
    out_pipe_ = pipe_ends[0];
    fcntl(out_pipe_, F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that reads see end of file once the child, and anything it
  // passed stdout on to, have closed theirs.
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
}

Child::~Child() {
  stop();
  close_output();
}

bool Child::running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = true;
    if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  }
  return !ended_;
}

std::optional<int> Child::exit_code() {
  running();
  return exit_code_;
}

// Empty while the child is still running at `limit`, or when it ended by a signal.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  (void)poll_until([&] { return !running(); }, limit);
  return exit_code_;
}

std::string Child::out() const {
  if (!piped_) return read_file(out_path_);
  char chunk[4096];
  ssize_t got = 0;
  // Reads until end of file, or until read fails, as it does with EAGAIN on an empty pipe.
  // piped_out_ keeps everything read, so each call returns the whole output so far.
  while (out_pipe_ >= 0 && (got = ::read(out_pipe_, chunk, sizeof chunk)) > 0) {
    piped_out_.append(chunk, static_cast<std::size_t>(got));
  }
  return piped_out_;
}

std::string Child::err() const { return read_file(err_path_); }
std::string Child::describe() const { return "stdout:\n" + out() + "\nstderr:\n" + err(); }

std::optional<std::string> Child::wait_for_line(const std::string& needle, const LineWait& how) {
  std::size_t& next = how.stream == Stream::Out ? next_out_ : next_err_;
  return poll_until(
      [&]() -> std::optional<std::string> {
        const std::string text = how.stream == Stream::Out ? out() : err();
        // With how.next, the search starts past the last line this stream returned. In "x 1\nx
        // 2\n" with needle "x", the first call returns "x 1" and sets next to 4, and the second
        // returns "x 2".
        const auto at = text.find(needle, how.next ? next : 0);
        if (at == std::string::npos) return std::nullopt;
        const auto end = text.find('\n', at);
        if (end == std::string::npos) return std::nullopt;
        const auto before = text.rfind('\n', at);
        const auto start = before == std::string::npos ? 0 : before + 1;
        if (how.next) next = end + 1;
        return text.substr(start, end - start);
      },
      how.limit);
}

std::size_t Child::count_lines(const std::string& needle) const {
  std::istringstream text(out());
  std::size_t count = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

void Child::close_output() {
  (void)out();
  // Draining first keeps the last output in piped_out_, so out() still returns it after the pipe
  // is closed.
  if (out_pipe_ >= 0) ::close(std::exchange(out_pipe_, -1));
}

void Child::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (!poll_until([&] { return !running(); })) kill();
}

void Child::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  ended_ = true;
}

bool run_tool(const std::string& program, const std::vector<std::string>& args, const Environment& env,
              std::chrono::milliseconds limit) {
  // Declared before `tool`, so the folder is removed only after the tool's destructor has stopped
  // it.
  const TempDir dir;
  Child tool(program, args, env, dir.path(), "tool");
  const bool exited = tool.wait_exit(limit) == 0;
  tool.kill();
  return exited;
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(status, line)) {
    // A line such as "VmRSS:     2048 kB" gives 2048 * 1024 = 2097152 bytes, because stoull skips
    // the spaces and stops at " kB". A process that is gone, or has no such line, gives 0.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace harborvale::test_support
