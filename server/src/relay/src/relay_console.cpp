#include "harborvale/relay/relay_console.hpp"

#include <cstdio>
#include <string>

namespace harborvale::relay {

namespace {

void write_line(std::FILE* stream, std::string_view line) noexcept {
  try {
    std::string text(line);
    text += '\n';
    // Errors are ignored on purpose; stdio reports them only through ferror.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  } catch (...) {
  }
}

}  // namespace

RelayConsole standard_relay_console() {
  return RelayConsole{
      [](std::string_view line) { write_line(stdout, line); },
      [](std::string_view line) { write_line(stderr, line); },
  };
}

}  // namespace harborvale::relay
