/*
 * Test file helpers: read_file returns a whole file's bytes, and TempDir makes a fresh directory
 * that it removes, contents included, when destroyed.
 */
#include "harborvale/test_support/files.hpp"

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace harborvale::test_support {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TempDir::TempDir() {
  std::random_device random;
  // The process id plus a random number keeps parallel test processes, and several TempDirs in one
  // process, from sharing a name.
  path_ = fs::temp_directory_path() / ("hv-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace harborvale::test_support
