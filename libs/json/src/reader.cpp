/*
 * Implements the pull reader: one cursor, pos_, moves forward through text_, and each public read
 * skips white space, peeks at the next byte to learn the value's kind, then lexes that value.
 * Numbers are lexed into a Number holding a kind, a magnitude and the text as written;
 * read_unsigned and read_signed range-check it, and narrow casts it to the width asked for.
 * Strings are checked as UTF-8 while they are copied, and their escapes are decoded. Objects and
 * arrays share depth_ and first_in_container_, which enter sets and the first key or element
 * clears, so begin_object or begin_array must come before next_key or next_element. Every failure
 * is built by error_at, which turns a byte offset into a 1-based line and a column counted in
 * bytes.
 */
#include "harborvale/json/reader.hpp"

#include "harborvale/base/text.hpp"
#include "harborvale/json/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace harborvale::json {

// The reader is our own rather than a library's because the failure texts
// and their line and column are part of what clients and servers show.

struct Reader::Number {
  // Float covers a fraction, an exponent, -0, more than 64 bits, and a negative value below -2^63;
  // the integer readers refuse all of these as "floating point".
  enum class Kind { Unsigned, Negative, Float };
  Kind kind;
  std::uint64_t magnitude;  // for Negative: the value is -magnitude, at most 2^63
  // Points into text_ and spans the number exactly as written, sign included, so failure texts
  // quote it byte for byte.
  std::string_view lexeme;
};

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Gives -1 for any byte that is not a hex digit; read_hex4 turns a negative result into "invalid
// escape".
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Error Reader::error_at(std::size_t offset, std::string message) const {
  // Clamps the offset so that pos_ + 1 at the end of the text still yields a column inside the
  // text.
  offset = std::min(offset, text_.size());
  const std::string_view before = text_.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return Error(std::move(message), line, column);
}

Error Reader::error(std::string message) const { return error_at(pos_, std::move(message)); }

// Skips white space first, so the column names the first byte of the offending value rather than a
// space in front of it.
Error Reader::error_at_next(std::string message) {
  skip_white_space();
  return error_at(pos_ + 1, std::move(message));
}

Error Reader::eof_error(std::string_view while_parsing) const {
  // Points just past the last byte, wherever the reading stopped.
  return error_at(text_.size(), fmt::format("EOF while parsing {}", while_parsing));
}

void Reader::skip_white_space() noexcept {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only the four JSON white-space bytes are skipped; any other byte, such as a form feed, stops
    // here and fails later as "expected value".
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Decides the kind from the first byte alone and consumes nothing. A broken word such as "nul" is
// caught later by lex_literal.
Result<ValueKind> Reader::peek() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("a value"));
  switch (text_[pos_]) {
    case 'n': return ValueKind::Null;
    case 't':
    case 'f': return ValueKind::Bool;
    case '"': return ValueKind::String;
    case '{': return ValueKind::Object;
    case '[': return ValueKind::Array;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return ValueKind::Number;
      return std::unexpected(error_at(pos_ + 1, "expected value"));
  }
}

Result<void> Reader::lex_literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ >= text_.size()) return std::unexpected(eof_error("a value"));
    // Reports the first byte that differs, as a 1-based column.
    if (text_[pos_] != word[i]) return std::unexpected(error_at(pos_ + 1, "expected ident"));
    ++pos_;
  }
  return {};
}

// Requires pos_ at '-' or a digit, which peek has checked. A leading zero ends the integer part,
// so in "01" the '1' is left unread and fails later as a syntax fault.
Result<Reader::Number> Reader::lex_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto at_end = [this] { return pos_ >= text_.size(); };
  if (at_end()) return std::unexpected(eof_error("a value"));
  if (!is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, "invalid number"));

  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (!at_end() && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Checks magnitude * 10 + digit <= 2^64 - 1 before the multiply. Example: a magnitude of
      // 1844674407370955161 takes the digit 5 but sets overflow on the digit 6.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  }
  bool fractional = false;
  if (!at_end() && text_[pos_] == '.') {
    fractional = true;
    ++pos_;
    // "1." at the end of the text is an EOF; "1.x" fails "invalid number" at the x.
    if (at_end()) return std::unexpected(eof_error("a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, "invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    fractional = true;
    ++pos_;
    // The exponent's sign is optional, but at least one digit must follow it.
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return std::unexpected(eof_error("a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, "invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }

  // Starts as Float with the magnitude as lexed, and keeps that kind unless the checks below find
  // a whole number that fits.
  Number n{Number::Kind::Float, magnitude, text_.substr(start, pos_ - start)};
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (fractional || overflow) return n;
  // A negative whole number counts as Negative only when its magnitude lies in [1, 2^63]. Example:
  // -9223372036854775809 stays Float.
  if (!negative) {
    n.kind = Number::Kind::Unsigned;
  } else if (magnitude != 0 && magnitude <= kMinMagnitude) {
    // -0 stays floating point: it has no whole-number reading of its own.
    n.kind = Number::Kind::Negative;
  }
  return n;
}

// Requires pos_ at the opening quote. Each pass copies a run of plain bytes, checking any
// non-ASCII sequences in it as UTF-8, then handles the byte that ended the run: a closing quote, a
// backslash escape, or a control character.
Result<std::string> Reader::lex_string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    std::string_view chunk = text_.substr(start, pos_ - start);
    for (std::size_t i = 0; i < chunk.size();) {
      if (static_cast<unsigned char>(chunk[i]) < 0x80) {
        ++i;
        continue;
      }
      const auto decoded = base::decode_utf8_char(chunk.substr(i));
      if (!decoded) {
        // A sequence cut off by the end of the text is an EOF, not bad bytes.
        if (pos_ >= text_.size()) return std::unexpected(eof_error("a string"));
        // The column names the first byte of the bad sequence.
        return std::unexpected(error_at(start + i + 1, "invalid unicode code point"));
      }
      i += decoded->length;
    }
    out.append(chunk);
    if (pos_ >= text_.size()) return std::unexpected(eof_error("a string"));
    const char c = text_[pos_++];
    if (c == '"') return out;
    if (c != '\\') {
      // pos_ has already moved past the control byte, so error_at(pos_) gives that byte's column.
      return std::unexpected(error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (pos_ >= text_.size()) return std::unexpected(eof_error("a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [this]() -> Result<char32_t> {
          char32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) return std::unexpected(eof_error("a string"));
            const int h = hex_value(text_[pos_++]);
            if (h < 0) return std::unexpected(error_at(pos_, "invalid escape"));
            v = (v << 4) | static_cast<char32_t>(h);
          }
          return v;
        };
        auto unit = read_hex4();
        if (!unit) return std::unexpected(std::move(unit.error()));
        char32_t cp = *unit;
        // A trailing surrogate is refused unless it follows a leading one.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error_at(pos_, "lone trailing surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            // When the text ends with nothing, or only a backslash, after the surrogate, the
            // failure is an EOF and not a lone surrogate.
            if (std::string_view("\\u").starts_with(text_.substr(pos_))) return std::unexpected(eof_error("a string"));
            return std::unexpected(error_at(pos_, "lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto low = read_hex4();
          if (!low) return std::unexpected(std::move(low.error()));
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(error_at(pos_, "lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        base::append_utf8(out, cp);
        break;
      }
      default: return std::unexpected(error_at(pos_, "invalid escape"));
    }
  }
}

// Consumes the whole scalar found, so the failure points at its last byte. For an object or array
// only the opening bracket is consumed. A syntax fault met while lexing the value is returned in
// place of the type failure.
Error Reader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind.error());
  std::string found;
  switch (*kind) {
    case ValueKind::Null: {
      if (auto ok = lex_literal("null"); !ok) return std::move(ok.error());
      found = "null";
      break;
    }
    case ValueKind::Bool: {
      const bool value = text_[pos_] == 't';
      if (auto ok = lex_literal(value ? "true" : "false"); !ok) return std::move(ok.error());
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case ValueKind::Number: {
      auto n = lex_number();
      if (!n) return std::move(n.error());
      // Example: "7" reads as integer `7`, while "1.5" and "-0" read as floating point.
      found = fmt::format("{} `{}`", n->kind == Number::Kind::Float ? "floating point" : "integer", n->lexeme);
      break;
    }
    case ValueKind::String: {
      auto s = lex_string();
      if (!s) return std::move(s.error());
      found = "string ";
      // The string is quoted and escaped as the writer would write it, so control characters
      // cannot reach the failure text raw.
      append_string(found, *s);
      break;
    }
    case ValueKind::Object:
      ++pos_;
      found = "object";
      break;
    case ValueKind::Array:
      ++pos_;
      found = "array";
      break;
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The kind is checked first because lex_string assumes an opening quote at pos_.
  if (*kind != ValueKind::String) return std::unexpected(invalid_type(expected));
  return lex_string();
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Bool) return std::unexpected(invalid_type(expected));
  // peek has seen only the first byte, 't' or 'f'; lex_literal checks the rest of the word.
  const bool value = text_[pos_] == 't';
  if (auto ok = lex_literal(value ? "true" : "false"); !ok) return std::unexpected(std::move(ok.error()));
  return value;
}

Result<void> Reader::read_null(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Null) return std::unexpected(invalid_type(expected));
  return lex_literal("null");
}

Result<bool> Reader::read_null_if_present() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Any other value is left unconsumed, so the caller can read it.
  if (*kind != ValueKind::Null) return false;
  if (auto ok = lex_literal("null"); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

// Example: "1.5" read as u32 fails "invalid type: floating point `1.5`, expected u32", pointing at
// the last byte of the number.
Result<Reader::Number> Reader::read_whole_number(std::string_view width) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Number) return std::unexpected(invalid_type(width));
  auto n = lex_number();
  if (!n) return n;
  if (n->kind == Number::Kind::Float) {
    return std::unexpected(error(fmt::format("invalid type: floating point `{}`, expected {}", n->lexeme, width)));
  }
  return n;
}

Error Reader::out_of_range(const Number& n, std::string_view width) const {
  return error(fmt::format("invalid value: integer `{}`, expected {}", n.lexeme, width));
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view width) {
  auto n = read_whole_number(width);
  if (!n) return std::unexpected(std::move(n.error()));
  // A Negative number is out of range for every unsigned width. Example: 256 read as u8 fails
  // "invalid value: integer `256`, expected u8".
  if (n->kind == Number::Kind::Negative || n->magnitude > max) return std::unexpected(out_of_range(*n, width));
  return n->magnitude;
}

Result<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view width) {
  auto n = read_whole_number(width);
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->kind == Number::Kind::Unsigned) {
    if (n->magnitude > static_cast<std::uint64_t>(max)) return std::unexpected(out_of_range(*n, width));
    return static_cast<std::int64_t>(n->magnitude);
  }
  // -(2^63) wraps to INT64_MIN, which is exactly its value.
  const auto value = static_cast<std::int64_t>(0 - n->magnitude);
  // Example: -2147483649 is below INT32_MIN, so read_i32 fails "invalid value".
  if (value < min) return std::unexpected(out_of_range(*n, width));
  return value;
}

namespace {

// The value has been range-checked against To already.
template <class To, class From>
Result<To> narrow(Result<From> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<To>(*r);
}

}  // namespace

// Each reader passes its own width's bounds and name, and narrow casts only after that check has
// passed.
Result<std::uint32_t> Reader::read_u32() { return narrow<std::uint32_t>(read_unsigned(UINT32_MAX, "u32")); }
Result<std::uint16_t> Reader::read_u16() { return narrow<std::uint16_t>(read_unsigned(UINT16_MAX, "u16")); }
Result<std::uint8_t> Reader::read_u8() { return narrow<std::uint8_t>(read_unsigned(UINT8_MAX, "u8")); }
Result<std::int32_t> Reader::read_i32() { return narrow<std::int32_t>(read_signed(INT32_MIN, INT32_MAX, "i32")); }
Result<std::int64_t> Reader::read_i64() { return read_signed(INT64_MIN, INT64_MAX, "i64"); }

Result<void> Reader::enter(char bracket) {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("a value"));
  if (text_[pos_] != bracket) return std::unexpected(error_at(pos_ + 1, fmt::format("expected `{}`", bracket)));
  // With depth_ at 127 the check 128 >= kMaxDepth refuses the container, so at most 127 levels are
  // open at once. This limit also bounds the recursion in skip_value.
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(error_at(pos_ + 1, "recursion limit exceeded"));
  ++depth_;
  ++pos_;
  // Tells next_key_name and next_element that no comma is due before the first member or element.
  first_in_container_ = true;
  return {};
}

// Requires pos_ at the closing bracket. The enclosing container has had at least one member by
// now, so clearing the flag makes its next member need a comma.
void Reader::leave() noexcept {
  ++pos_;
  --depth_;
  first_in_container_ = false;
}

Result<void> Reader::begin_object() { return enter('{'); }
Result<void> Reader::begin_array() { return enter('['); }

Result<std::optional<std::string>> Reader::next_key() {
  auto key = next_key_name();
  if (!key || !*key) return key;
  if (auto colon = key_colon(); !colon) return std::unexpected(std::move(colon.error()));
  return key;
}

Result<std::optional<std::string>> Reader::next_key_name() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("an object"));
  char c = text_[pos_];
  // A closing brace is accepted here before any comma check; after a comma the same brace fails
  // "trailing comma".
  if (c == '}') {
    leave();
    return std::nullopt;
  }
  if (!first_in_container_) {
    if (c != ',') return std::unexpected(error_at(pos_ + 1, "expected `,` or `}`"));
    ++pos_;
    skip_white_space();
    if (pos_ >= text_.size()) return std::unexpected(eof_error("an object"));
    c = text_[pos_];
    if (c == '}') return std::unexpected(error_at(pos_ + 1, "trailing comma"));
  }
  if (c != '"') return std::unexpected(error_at(pos_ + 1, "key must be a string"));
  auto key = lex_string();
  if (!key) return std::unexpected(std::move(key.error()));
  // Cleared only after a key has been read, so every later key in this object needs a comma.
  first_in_container_ = false;
  return std::optional<std::string>(std::move(*key));
}

Result<void> Reader::key_colon() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("an object"));
  if (text_[pos_] != ':') return std::unexpected(error_at(pos_ + 1, "expected `:`"));
  ++pos_;
  return {};
}

Result<void> Reader::end_object() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("an object"));
  // A comma is not accepted here; the caller must have read every member itself.
  if (text_[pos_] != '}') return std::unexpected(error_at(pos_ + 1, "expected `}`"));
  leave();
  return {};
}

Result<bool> Reader::next_element() {
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("a list"));
  const char c = text_[pos_];
  // The bracket test comes before the first-element test, so "[]" closes at once.
  if (c == ']') {
    leave();
    return false;
  }
  if (first_in_container_) {
    first_in_container_ = false;
    // The element itself is left unread for the caller.
    return true;
  }
  if (c != ',') return std::unexpected(error_at(pos_ + 1, "expected `,` or `]`"));
  ++pos_;
  skip_white_space();
  if (pos_ >= text_.size()) return std::unexpected(eof_error("a list"));
  // Example: "[1,]" fails "trailing comma" at the bracket.
  if (text_[pos_] == ']') return std::unexpected(error_at(pos_ + 1, "trailing comma"));
  return true;
}

// Runs the same checks as the typed readers, so a malformed value inside an unknown key still
// fails.
Result<void> Reader::skip_value() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case ValueKind::Null: return lex_literal("null");
    case ValueKind::Bool: return lex_literal(text_[pos_] == 't' ? "true" : "false");
    case ValueKind::Number: {
      auto n = lex_number();
      if (!n) return std::unexpected(std::move(n.error()));
      return {};
    }
    case ValueKind::String: {
      auto s = lex_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case ValueKind::Object: {
      if (auto ok = begin_object(); !ok) return ok;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        if (auto ok = skip_value(); !ok) return ok;
      }
    }
    case ValueKind::Array: {
      if (auto ok = begin_array(); !ok) return ok;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto ok = skip_value(); !ok) return ok;
      }
    }
  }
  return {};
}

Result<void> Reader::finish() {
  skip_white_space();
  // The column names the first byte left over after the value.
  if (pos_ < text_.size()) return std::unexpected(error_at(pos_ + 1, "trailing characters"));
  return {};
}

}  // namespace harborvale::json
