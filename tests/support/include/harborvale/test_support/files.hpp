#pragma once

// Waiting, files and temporary folders for tests of any library: no network
// and no test framework, so the lightest tests can link it.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

// The whole file; empty when it cannot be read.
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

}  // namespace harborvale::test_support
