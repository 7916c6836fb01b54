/*
 * Starts a program as a child for tests and watches it. The constructor spawns it in `dir` with
 * stdin from /dev/null and with stdout and stderr going to <tag>.out and <tag>.err there.
 * running() is the one place that reaps it, so exit_code, wait_for_line and stop all learn of its
 * end through it.
 */
#include "harborvale/test_support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

extern char** environ;

namespace harborvale::test_support {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TempDir::TempDir(const std::string& tag) {
  std::random_device random;
  // The pid and a random number keep folders of one tag apart, both across test processes and
  // within one.
  path_ = fs::temp_directory_path() / fmt::format("{}-{}-{}", tag, getpid(), random());
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Child::Child(const std::string& program, std::vector<std::string> args, const std::map<std::string, std::string>& env,
             const fs::path& dir, const std::string& tag)
    : out_path_(dir / (tag + ".out")), err_path_(dir / (tag + ".err")) {
  std::vector<std::string> entries;
  // Inherited HARBORVALE_ variables are dropped unless `env` names them, and an inherited variable
  // that `env` names is replaced by the value there.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("HARBORVALE_")) continue;
    const auto name = entry.substr(0, entry.find('='));
    if (!env.contains(std::string(name))) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn takes `program` as a path and does no PATH search; on failure pid_ is -1, so
  // running() reports false from the start.
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

void Child::reap(int status) {
  ended_ = true;
  // A child ended by a signal leaves exit_code_ empty.
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
}

bool Child::running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) reap(status);
  return !ended_;
}

std::optional<int> Child::exit_code(std::chrono::milliseconds limit) {
  poll_until([&] { return !running(); }, limit);
  return exit_code_;
}

std::string Child::describe() const { return fmt::format("stdout:\n{}\nstderr:\n{}", out(), err()); }

std::optional<std::string> Child::wait_for_line(const std::string& needle, std::chrono::milliseconds limit) {
  return poll_until(
      [&]() -> std::optional<std::string> {
        const std::string text = out();
        const auto at = text.find(needle);
        if (at == std::string::npos) return std::nullopt;
        // For "a\nready on 5\nb" and needle "on": at is 8, start 1 and end 12, so "ready on 5"
        // comes back. A match on a line that has no newline yet is tried again on the next poll.
        const auto start = text.rfind('\n', at);
        const auto end = text.find('\n', at);
        if (end == std::string::npos) return std::nullopt;
        const auto from = start == std::string::npos ? 0 : start + 1;
        // Windows programs end their lines with CR LF.
        const auto to = end > from && text[end - 1] == '\r' ? end - 1 : end;
        return text.substr(from, to - from);
      },
      limit);
}

void Child::stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  const bool ended = poll_until([&] { return !running(); });
  if (!ended) {
    // Reached only when SIGTERM has not ended the child within poll_until's default limit. The
    // blocking waitpid then reaps it, and exit_code_ stays empty because a killed child did not
    // exit.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reap(status);
  }
}

}  // namespace harborvale::test_support
