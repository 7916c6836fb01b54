#pragma once

// Where this process lives: its environment as text, the user's data folder,
// the temporary folder and its own process id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::platform {

// The value of an environment variable when it is set and holds valid Unicode
// (UTF-8 here; UTF-16 on Windows, converted). An empty value counts as set.
std::optional<std::string> environment_text(std::string_view name);

// Removes an environment variable from this process (and from the C
// library's copy, which getenv reads). Not safe while another thread reads
// the environment.
void remove_environment_variable(std::string_view name);

// The folder where per-user application data lives: `APPDATA` when set (even
// empty, which gives a relative path), else `XDG_CONFIG_HOME` when set and not
// empty, else `HOME`/.config. Nothing when none of them is usable.
std::optional<std::filesystem::path> user_data_dir();

// The system's folder for temporary files.
std::filesystem::path temp_dir();

// This process's id.
std::uint32_t process_id() noexcept;

}  // namespace harborvale::platform
