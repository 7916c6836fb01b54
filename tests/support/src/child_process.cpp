#include "harborvale/test_support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

extern char** environ;

namespace harborvale::test_support {

namespace fs = std::filesystem;

namespace {

// This process's environment with `env` laid over it; HARBORVALE_ variables
// are dropped first when `clean` is set.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env, bool clean) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (clean && entry.starts_with("HARBORVALE_")) continue;
    const auto name = entry.substr(0, entry.find('='));
    if (!env.contains(std::string(name))) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TempDir::TempDir() {
  std::random_device random;
  path_ = fs::temp_directory_path() / ("hv-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Child::Child(const std::string& program, std::vector<std::string> args, const std::map<std::string, std::string>& env,
             const fs::path& dir, const std::string& tag)
    : out_path_(dir / (tag + ".out")), err_path_(dir / (tag + ".err")) {
  auto entries = environment_with(env, true);
  auto envp = pointers(entries);
  args.insert(args.begin(), program);
  auto argv = pointers(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() { stop(); }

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

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  (void)poll_until([&] { return !running(); }, limit);
  return exit_code_;
}

std::string Child::out() const { return read_file(out_path_); }
std::string Child::err() const { return read_file(err_path_); }
std::string Child::describe() const { return "stdout:\n" + out() + "\nstderr:\n" + err(); }

std::optional<std::string> Child::wait_for_line(const std::string& needle) {
  return poll_until([&]() -> std::optional<std::string> {
    const std::string text = out();
    const auto at = text.find(needle);
    if (at == std::string::npos) return std::nullopt;
    const auto start = text.rfind('\n', at);
    const auto end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    const auto from = start == std::string::npos ? 0 : start + 1;
    return text.substr(from, end - from);
  });
}

std::size_t Child::count_lines(const std::string& needle) const {
  std::istringstream text(out());
  std::size_t count = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

void Child::stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  const bool ended = poll_until([&] { return !running(); });
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ended_ = true;
  }
}

bool run_tool(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  auto entries = environment_with(env, false);
  auto envp = pointers(entries);
  std::vector<std::string> all = args;
  all.insert(all.begin(), program);
  auto argv = pointers(all);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  const bool ended = poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace harborvale::test_support
