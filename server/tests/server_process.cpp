#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace harborvale::server_tests {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ServerProcess::ServerProcess(const fs::path& working_dir, std::map<std::string, std::optional<std::string>> env,
                             ServerLaunch launch)
    : out_path_(working_dir / "server.out"), err_path_(working_dir / "server.err") {
  env.try_emplace("HARBORVALE_SERVER_BIND", "127.0.0.1:0");
  env.try_emplace("HARBORVALE_RELAY_BIND", "127.0.0.2:0");

  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("HARBORVALE_")) entries.emplace_back(*e);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  int pipe_ends[2] = {-1, -1};
  if (launch.output_to_pipe && pipe2(pipe_ends, O_CLOEXEC) == 0) {
    out_pipe_ = pipe_ends[0];
    fcntl(out_pipe_, F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = HARBORVALE_SERVER_BINARY;
  std::vector<std::string> args;
  if (launch.descriptor_limit) {
    // util-linux's prlimit sets both limits and then runs the server.
    args = {"/usr/bin/prlimit", "--nofile=" + std::to_string(*launch.descriptor_limit), program};
  } else {
    args = {program};
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
}

ServerProcess::~ServerProcess() {
  kill();
  close_output_reader();
}

void ServerProcess::close_output_reader() {
  (void)standard_output();
  if (out_pipe_ >= 0) ::close(std::exchange(out_pipe_, -1));
}

bool ServerProcess::running() {
  if (exit_code_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::uint16_t ServerProcess::relay_port() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto port = test_support::listening_port(pid_, "0200007F")) return *port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

void ServerProcess::kill() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exit_code_ = -1;
  }
}

std::uint16_t ServerProcess::wait_until_serving() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (standard_output().find("Harborvale Server listening on http://") != std::string::npos) {
      if (auto port = test_support::listening_port(pid_, "0100007F")) return *port;
    }
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "server did not start; stdout: " << standard_output() << " stderr: " << standard_error();
  return 0;
}

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_code_ && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

std::string ServerProcess::standard_output() const {
  if (out_pipe_ < 0) return piped_out_.empty() ? read_file(out_path_) : piped_out_;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(out_pipe_, chunk, sizeof chunk)) > 0) piped_out_.append(chunk, static_cast<std::size_t>(got));
  return piped_out_;
}
std::string ServerProcess::standard_error() const { return read_file(err_path_); }

}  // namespace harborvale::server_tests
