#include "harborvale/server/settings.hpp"

#include <cstdlib>

#include "harborvale/base/text.hpp"

namespace harborvale::server {

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace harborvale::server
