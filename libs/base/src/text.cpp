#include "harborvale/base/text.hpp"

#include <string>

namespace harborvale::base {

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// One step of UTF-8 decoding at the start of `s` (which is not empty). On
// failure `length` is the maximal subpart of the ill-formed sequence (1 to 3),
// or 0 when `s` ends inside a sequence that was valid so far.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool ok;
};

Utf8Step utf8_step(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return {0, 0, false};
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {0, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

}  // namespace

std::optional<Utf8Char> decode_utf8_char(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  const auto step = utf8_step(s);
  if (!step.ok) return std::nullopt;
  return Utf8Char{step.code_point, step.length};
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto step = utf8_step(s.substr(pos));
    if (!step.ok) {
      if (step.length == 0) return Utf8Fault{pos, std::nullopt};
      return Utf8Fault{pos, static_cast<std::uint8_t>(step.length)};
    }
    pos += step.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) noexcept { return !find_utf8_fault(s); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  while (!s.empty()) {
    auto c = decode_utf8_char(s);
    if (!c || !is_white_space(c->code_point)) break;
    s.remove_prefix(c->length);
  }
  return s;
}

std::string_view trim_end(std::string_view s) noexcept {
  // White_Space characters are at most three bytes long; look back for one.
  while (!s.empty()) {
    bool removed = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      auto tail = s.substr(s.size() - len);
      auto c = decode_utf8_char(tail);
      if (c && c->length == len) {
        if (is_white_space(c->code_point)) {
          s.remove_suffix(len);
          removed = true;
        }
        break;
      }
    }
    if (!removed) break;
  }
  return s;
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) noexcept { return trim_start(s).empty(); }

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace harborvale::base
