#include <harborvale/platform/process.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

extern char** environ;

namespace harborvale::platform {

std::expected<void, std::string> start_process(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back(program.string());
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec (missing file, no permission)
  // through its result, so a program that cannot start is an error here.
  const int error = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  // Nobody waits for the program, but its exit must still be collected, or it
  // would stay a zombie until this process ends.
  std::thread([pid] {
    try {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    } catch (const std::exception& e) {
      std::cerr << "process reaper: " << e.what() << '\n';
    }
  }).detach();
  return {};
}

}  // namespace harborvale::platform
