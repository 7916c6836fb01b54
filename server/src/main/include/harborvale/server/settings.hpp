#pragma once

// Server settings come from the environment only. A variable that is unset or
// not valid UTF-8 counts as absent; a set value is used unchanged, even empty.

#include <optional>
#include <string>
#include <string_view>

namespace harborvale::server {

std::optional<std::string> environment_text(const char* name);

inline std::string setting(const char* name, std::string_view fallback) {
  return environment_text(name).value_or(std::string(fallback));
}

}  // namespace harborvale::server
