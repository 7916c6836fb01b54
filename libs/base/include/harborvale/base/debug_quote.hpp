#pragma once

// Debug-form quoting of texts: the text between double quotes with '"' and
// '\' escaped by a backslash, tab, carriage return, line feed and NUL as \t,
// \r, \n and \0, and every other control character, every character that is
// not printable and every Grapheme_Extend character as \u{hex} (lower-case
// hexadecimal without leading zeros). Everything else, non-ASCII letters and
// the apostrophe included, is copied unchanged. Bytes that are not valid
// UTF-8 are shown as \x{hex}, one byte at a time.

#include <string>
#include <string_view>

namespace harborvale::base {

// Appends the quoted form of `utf8` to `out`.
void append_debug_quoted(std::string& out, std::string_view utf8);

std::string debug_quoted(std::string_view utf8);

// True when quoting shows `c` as \u{..}: not printable (Unicode categories
// Other and Separator, except U+0020) or Grapheme_Extend.
bool is_debug_escaped(char32_t c) noexcept;

// The Unicode version the character tables were generated from.
std::string_view debug_quote_unicode_version() noexcept;

}  // namespace harborvale::base
