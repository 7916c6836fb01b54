/*
 * Implements the error text, the validation rules and file loading for the configuration record.
 * load reads the whole file, checks that it is UTF-8 and hands the text to from_toml_str, which
 * runs validate once reading succeeds. File and encoding problems become Io errors, while reading
 * and rule failures keep their own kinds.
 */
#include <harborvale/config/app_config.hpp>

#include <harborvale/base/text.hpp>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace harborvale::config {

std::string ConfigError::to_string() const {
  switch (kind_) {
    case Kind::Parse:
      return fmt::format("parse error: {}", detail_);
    case Kind::Io:
      return fmt::format("io error: {}", detail_);
    case Kind::Validation:
      return fmt::format("validation error: {}", detail_);
  }
  // Reached only for a kind value outside the enum; the bare detail is returned then.
  return detail_;
}

std::expected<void, ConfigError> AppConfig::validate() const {
  if (base::is_blank(transport.server_url)) {
    return std::unexpected(ConfigError::validation("transport.server_url cannot be empty"));
  }
  if (transport.connect_timeout_ms == 0) {
    return std::unexpected(ConfigError::validation("transport.connect_timeout_ms must be > 0"));
  }
  if (display.preferred_quality == 0 || display.preferred_quality > 100) {
    return std::unexpected(ConfigError::validation("display.preferred_quality must be between 1 and 100"));
  }
  // Attempts and delay are checked only while reconnecting is enabled, so a disabled section may
  // hold zeros and still pass.
  if (reconnect.enabled) {
    if (reconnect.max_attempts == 0) {
      return std::unexpected(ConfigError::validation("reconnect.max_attempts must be > 0"));
    }
    if (reconnect.base_delay_ms == 0) {
      return std::unexpected(ConfigError::validation("reconnect.base_delay_ms must be > 0"));
    }
  }
  return {};
}

namespace {

// Reads through stdio rather than a stream so that a read failure (a folder in
// place of the file, an I/O error) is reported instead of looking like EOF.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.string().c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string text;
  char chunk[8192];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    text.append(chunk, n);
    // A short read ends the loop both at end of file and on an error. ferror below tells the two
    // apart, and errno then gives the reason, e.g. "Is a directory" when the path names a folder.
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) return std::unexpected(std::error_code(errno, std::system_category()));
  return text;
}

}  // namespace

std::expected<AppConfig, ConfigError> AppConfig::load(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  // The error code's message text becomes the detail, e.g. "No such file or directory" for a
  // missing path.
  if (!text) return std::unexpected(ConfigError::io(text.error().message()));
  if (!base::is_valid_utf8(*text)) {
    return std::unexpected(ConfigError::io("stream did not contain valid UTF-8"));
  }
  return from_toml_str(*text);
}

}  // namespace harborvale::config
