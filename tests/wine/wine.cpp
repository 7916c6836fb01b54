/*
 * Finds the wine loader and manages one private prefix under a test folder. The constructor runs
 * wineboot and records how long it took, throwing if it fails; the destructor stops that prefix's
 * wineserver. Each program started under the prefix runs through the loader, with the prefix's
 * variables merged into its environment. appdata reads the user folder the boot created, so it
 * relies on a successful constructor.
 */
#include "wine.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace harborvale::wine_tests {

namespace fs = std::filesystem;
using test_support::Child;

std::optional<fs::path> find_wine() {
  // An empty HARBORVALE_WINE counts as unset and falls through to the search.
  if (const char* chosen = std::getenv("HARBORVALE_WINE"); chosen != nullptr && *chosen != '\0') {
    return fs::path(chosen);
  }
  if (fs::exists("/usr/lib/wine/wine64")) return fs::path("/usr/lib/wine/wine64");
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    // Every PATH entry is searched for wine64 before any is searched for wine.
    for (const char* name : {"wine64", "wine"}) {
      std::string_view rest(path);
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (fs::exists(candidate)) return candidate;
        // With no colon left, this entry was the last one and the loop ends.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    }
  }
  return std::nullopt;
}

WinePrefix::WinePrefix(fs::path wine, const fs::path& dir, const std::string& display)
    : wine_(std::move(wine)), dir_(dir), prefix_(dir / "prefix"), display_(display) {
  const auto start = std::chrono::steady_clock::now();
  Child boot(wine_.string(), {"wineboot", "--init"}, environment(), dir_, "wineboot");
  // The first boot builds the whole prefix: minutes on a slow machine.
  const auto code = boot.wait_exit(std::chrono::minutes(5));
  // Measured before the exit code is checked, so a failed boot is timed too.
  boot_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (code != 0) throw std::runtime_error("wineboot failed:\n" + boot.describe());
}

WinePrefix::~WinePrefix() {
  // The wineserver outlives the programs by a few seconds unless told to go.
  const fs::path server = wine_.parent_path() / (wine_.filename() == "wine64" ? "wineserver64" : "wineserver");
  if (fs::exists(server)) {
    Child kill_server(server.string(), {"-k"}, environment(), dir_, "wineserver-kill");
    (void)kill_server.wait_exit();
  }
}

fs::path WinePrefix::appdata() const {
  for (const auto& user : fs::directory_iterator(prefix_ / "drive_c" / "users")) {
    // The first user folder other than Public that has AppData/Roaming wins; directory order is
    // unspecified.
    if (user.path().filename() != "Public" && fs::exists(user.path() / "AppData" / "Roaming")) {
      return user.path() / "AppData" / "Roaming";
    }
  }
  throw std::runtime_error("the wine prefix has no user folder");
}

std::map<std::string, std::string> WinePrefix::environment() const {
  return {{"WINEPREFIX", prefix_.string()},
          {"WINEDEBUG", "-all"},
          {"DISPLAY", display_},
          // No Mono or Gecko: nothing here needs them, and their installers would ask.
          {"WINEDLLOVERRIDES", "mscoree=;mshtml="}};
}

std::unique_ptr<Child> WinePrefix::start(const fs::path& exe, const std::vector<std::string>& args,
                                         std::map<std::string, std::string> env, const std::string& tag) const {
  // emplace keeps existing keys, so a variable the caller passed wins over the prefix's value of
  // the same name.
  for (auto& [name, value] : environment()) env.emplace(name, value);
  std::vector<std::string> full{exe.string()};
  full.insert(full.end(), args.begin(), args.end());
  return std::make_unique<Child>(wine_.string(), std::move(full), env, dir_, tag);
}

}  // namespace harborvale::wine_tests
