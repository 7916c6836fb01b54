/*
 * Starts test programs as child processes and captures their output. spawn sends the child's
 * standard output and standard error into two pipes, reads standard input from /dev/null, and uses
 * this process's environment with the test's changes applied. Running owns the child's pid and the
 * read ends of both pipes. pump moves whatever has arrived into per-stream buffers, wait_for hands
 * out complete lines after those already taken, and drain reads until both pipes close. The exit
 * status is cached after the first successful waitpid, and the destructor kills and reaps a child
 * that is still running.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

namespace harborvale::client_tests {
namespace {

using Clock = std::chrono::steady_clock;

// Copies environ into a map, then applies the changes: a value sets the variable and nullopt
// removes it. The result is sorted by name. For example, {HOME: nullopt, X: "1"} drops HOME and
// adds X=1. Entries with no '=' are dropped.
std::vector<std::string> merged_environment(const Environment& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const Environment& env, int& out_fd,
            int& err_fd) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child. dup2 clears the flag on descriptors 1 and 2,
  // so only those copies stay open in the child.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = merged_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (failed != 0) throw std::runtime_error(fmt::format("cannot start {}", program));
  out_fd = out_pipe[0];
  err_fd = err_pipe[0];
  return pid;
}

// A normal exit gives its exit code. A child ended by a signal gives 128 plus the signal number,
// so SIGKILL (9) gives 137.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

Finished run_to_end(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                    std::chrono::milliseconds limit) {
  Running child(program, args, env);
  // Reading to the end first keeps a full pipe from blocking the child. On timeout the child is
  // killed, and wait() then reaps it.
  if (!child.drain(limit)) ::kill(child.pid(), SIGKILL);
  const int code = child.wait();
  return {code, child.all_out(), child.all_err()};
}

Running::Running(const std::string& program, const std::vector<std::string>& args, const Environment& env) {
  pid_ = spawn(program, args, env, out_.fd, err_.fd);
}

Running::~Running() {
  if (!exit_code()) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  ::close(out_.fd);
  ::close(err_.fd);
}

// Streams already at end of file are given fd -1, which poll ignores. Each call reads at most one
// 4096-byte chunk per stream. POLLHUP is included so that a closed pipe is read, returns 0, and is
// marked at end of file. A read error marks it the same way.
void Running::pump(std::chrono::milliseconds limit) {
  Stream* streams[2] = {&out_, &err_};
  pollfd fds[2];
  for (int i = 0; i < 2; ++i) fds[i] = {streams[i]->eof ? -1 : streams[i]->fd, POLLIN, 0};
  if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
    if (n > 0) {
      streams[i]->buffer.append(chunk, static_cast<std::size_t>(n));
    } else {
      streams[i]->eof = true;
    }
  }
}

// Pumps in 50 ms slices so the deadline is checked between reads.
bool Running::drain(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!(out_.eof && err_.eof)) {
    if (Clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(50));
  }
  return true;
}

// Lines are consumed as they are scanned, so lines that do not match are lost to later waits on
// the same stream. A trailing line with no newline yet stays in the buffer until its newline
// arrives.
std::optional<std::string> Running::wait_for(Stream& stream, const std::string& needle,
                                             std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    for (std::size_t end; (end = stream.buffer.find('\n', stream.taken)) != std::string::npos;) {
      std::string line = stream.buffer.substr(stream.taken, end - stream.taken);
      stream.taken = end + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
}

std::optional<std::string> Running::wait_for_out(const std::string& needle, std::chrono::milliseconds limit) {
  return wait_for(out_, needle, limit);
}

std::optional<std::string> Running::wait_for_err(const std::string& needle, std::chrono::milliseconds limit) {
  return wait_for(err_, needle, limit);
}

// Blocks until the child ends. If waitpid does not return this pid, nothing is cached and the
// result is -1.
int Running::wait() {
  if (!exit_code_) {
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) exit_code_ = decode_status(status);
  }
  return exit_code_.value_or(-1);
}

// WNOHANG returns at once while the child still runs. After a successful reap the cached status is
// returned, so waitpid is never called again.
std::optional<int> Running::exit_code() {
  if (!exit_code_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = decode_status(status);
  }
  return exit_code_;
}

// The system picks a port when binding to port 0, and getsockname reads it back. The socket is
// then closed, so the port is only known to have been free at that moment.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string fresh_dir(const std::string& tag) {
  static std::atomic<int> counter{0};
  // The pid and the counter keep names apart across test processes and across calls within one,
  // for example hv-client-daemon-4242-0. remove_all clears anything left behind by an earlier
  // process with the same pid.
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("hv-client-{}-{}-{}", tag, ::getpid(), counter.fetch_add(1));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace harborvale::client_tests
