/*
 * Writes JSON text into a string, either compact or indented by two spaces per level. Each
 * value-producing call goes through before_value, which adds the separating comma and, in pretty
 * mode, the line break. It uses a stack of open containers, each remembering whether it has
 * received a value yet. A key sets after_key_ so that the following value sits right after the
 * colon instead of counting as a new element. Strings go through append_string, which escapes only
 * what JSON requires.
 */
#include "harborvale/json/writer.hpp"

#include "harborvale/base/text.hpp"

#include <fmt/format.h>

#include <iterator>

namespace harborvale::json {

void append_string(std::string& out, std::string_view s) {
  // Two extra bytes cover the quotes; escapes can still grow the string past this.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    // A valid UTF-8 sequence is copied unchanged. A byte that does not start one becomes U+FFFD
    // and only that byte is consumed, so "a\xffb" becomes "a", the three replacement bytes, then
    // "b".
    if (c >= 0x80) {
      if (const auto decoded = base::decode_utf8_char(s.substr(i))) {
        out.append(s.substr(i, decoded->length));
        i += decoded->length;
      } else {
        out.append("\xEF\xBF\xBD");
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c); break;
    }
    ++i;
  }
  out.push_back('"');
}

void Writer::newline_indent() {
  if (style_ != Style::Pretty) return;
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  // The value after a key gets no comma or line break.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  newline_indent();
}

void Writer::open(char bracket, bool is_object) {
  before_value();
  out_.push_back(bracket);
  levels_.push_back(Level{is_object});
}

void Writer::close(char bracket) {
  // The level is popped before indenting, so the closing bracket lines up with its parent; a
  // container that received no value closes right after it opened, as "[]".
  const Level level = levels_.back();
  levels_.pop_back();
  if (!level.empty) newline_indent();
  out_.push_back(bracket);
}

Writer& Writer::begin_object() { open('{', true); return *this; }
Writer& Writer::end_object() { close('}'); return *this; }
Writer& Writer::begin_array() { open('[', false); return *this; }
Writer& Writer::end_array() { close(']'); return *this; }

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  if (style_ == Style::Pretty) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::number(std::uint64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

Writer& Writer::number(std::int64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

}  // namespace harborvale::json
