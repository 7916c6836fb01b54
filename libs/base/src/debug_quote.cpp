#include "harborvale/base/debug_quote.hpp"

#include "harborvale/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace harborvale::base {
namespace {

struct CodePointRange {
  char32_t low;
  char32_t high;
};

#include "unicode_tables.inc"

}  // namespace

bool is_debug_escaped(char32_t c) noexcept {
  const auto* it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), c,
                                    [](char32_t v, const CodePointRange& r) { return v < r.low; });
  return it != std::begin(kEscapedRanges) && c <= std::prev(it)->high;
}

std::string_view debug_quote_unicode_version() noexcept { return kUnicodeVersion; }

void append_debug_quoted(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size() + 2);
  out.push_back('"');
  while (!utf8.empty()) {
    const auto decoded = decode_utf8_char(utf8);
    if (!decoded) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<unsigned char>(utf8.front()));
      utf8.remove_prefix(1);
      continue;
    }
    const char32_t c = decoded->code_point;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_debug_escaped(c)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(utf8.substr(0, decoded->length));
        }
    }
    utf8.remove_prefix(decoded->length);
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view utf8) {
  std::string out;
  append_debug_quoted(out, utf8);
  return out;
}

}  // namespace harborvale::base
