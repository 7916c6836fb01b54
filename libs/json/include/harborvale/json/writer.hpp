#pragma once

// Writing JSON text.
//
// Strings are written as UTF-8 with minimal escaping: only '"', '\' and the
// control characters U+0000 to U+001F are escaped (\b \t \n \f \r, the others
// as \u00XX in lower-case hexadecimal); '/' and every non-ASCII character go
// out unescaped. Bytes that are not valid UTF-8 are written as U+FFFD, so the
// output is always valid JSON.
//
// Writer emits members in the order it is given them. Compact output has no
// white space at all. Pretty output indents two spaces per level, puts every
// member and element on a line of its own with ": " after keys, writes an
// empty array or object as [] or {}, and ends without a newline.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harborvale::json {

// Appends `s` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

class Writer {
 public:
  enum class Style { Compact, Pretty };

  explicit Writer(Style style = Style::Compact) : style_(style) {}

  // Containers. Inside an object, every value is preceded by key().
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& null();
  Writer& number(std::uint64_t n);
  Writer& number(std::int64_t n);
  Writer& number(std::uint32_t n) { return number(std::uint64_t{n}); }
  Writer& number(std::int32_t n) { return number(std::int64_t{n}); }
  Writer& number(std::uint16_t n) { return number(std::uint64_t{n}); }
  Writer& number(std::uint8_t n) { return number(std::uint64_t{n}); }

  const std::string& text() const& noexcept { return out_; }
  std::string take() && noexcept { return std::move(out_); }

 private:
  struct Level {
    bool is_object;
    bool empty = true;
  };
  void before_value();
  void open(char bracket, bool is_object);
  void close(char bracket);
  void newline_indent();

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace harborvale::json
