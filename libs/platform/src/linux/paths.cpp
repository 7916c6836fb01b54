#include <harborvale/platform/paths.hpp>

#include <harborvale/base/text.hpp>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace harborvale::platform {

std::optional<std::string> environment_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void remove_environment_variable(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

namespace {

// An empty or relative folder would put the profile and its key wherever the
// program happens to run: such a value counts as unset.
std::optional<std::filesystem::path> absolute_folder(std::string_view variable) {
  auto value = environment_text(variable);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path folder(*value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  if (auto appdata = absolute_folder("APPDATA")) return appdata;
  if (auto xdg = absolute_folder("XDG_CONFIG_HOME")) return xdg;
  if (auto home = environment_text("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  std::error_code ignored;
  auto dir = std::filesystem::temp_directory_path(ignored);
  return dir.empty() ? std::filesystem::path("/tmp") : dir;
}

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace harborvale::platform
