#pragma once

// A private wine prefix for the tests of the Windows client: made in a
// temporary folder, booted once, and shut down with its wineserver at the end.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harborvale/test_support/child_process.hpp"

namespace harborvale::wine_tests {

// The wine loader: HARBORVALE_WINE when set, else Debian's wine64 (installed
// in wine's own library folder, not on PATH), else wine64 or wine on PATH.
std::optional<std::filesystem::path> find_wine();

class WinePrefix {
 public:
  // Boots a new prefix under `dir` for the X display `display`. Throws when
  // wineboot fails.
  WinePrefix(std::filesystem::path wine, const std::filesystem::path& dir, const std::string& display);
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  std::chrono::milliseconds boot_time() const { return boot_time_; }
  const std::filesystem::path& path() const { return prefix_; }
  // The folder that APPDATA names for the prefix's user.
  std::filesystem::path appdata() const;

  // Starts the Windows program `exe` with `args` under this prefix; `env` is
  // added to the prefix's own variables. Output goes to <dir>/<tag>.out/.err.
  std::unique_ptr<test_support::Child> start(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                             std::map<std::string, std::string> env, const std::string& tag) const;

 private:
  std::map<std::string, std::string> environment() const;

  std::filesystem::path wine_;
  std::filesystem::path dir_;
  std::filesystem::path prefix_;
  std::string display_;
  std::chrono::milliseconds boot_time_{0};
};

}  // namespace harborvale::wine_tests
