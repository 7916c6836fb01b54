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

std::optional<std::filesystem::path> user_data_dir() {
  if (auto appdata = environment_text("APPDATA")) return std::filesystem::path(*appdata);
  if (auto xdg = environment_text("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg);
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
