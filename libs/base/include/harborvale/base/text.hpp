#pragma once

// Text rules shared by every library: the Unicode White_Space set, the blank
// test, trimming, and the decimal u64 reader used by queries and arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::base {

// True for exactly the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// A text is blank when it is empty or made only of White_Space characters.
// Bytes that are not valid UTF-8 count as ordinary characters.
bool is_blank(std::string_view utf8) noexcept;

// The text without White_Space characters at either end (a view into `utf8`).
std::string_view trim(std::string_view utf8) noexcept;
std::string_view trim_start(std::string_view utf8) noexcept;
std::string_view trim_end(std::string_view utf8) noexcept;

// Reads an unsigned 64-bit decimal number: an optional single leading '+',
// then one or more ASCII digits (leading zeros allowed) and nothing else.
// Empty input, any other character, a second sign and overflow give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

// Decodes one UTF-8 scalar at the start of `s`. Returns the code point and the
// number of bytes it took, or nullopt when the bytes there are not valid UTF-8.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};
std::optional<Utf8Char> decode_utf8_char(std::string_view s) noexcept;

// True when the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

// Appends the UTF-8 form of `c` (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

}  // namespace harborvale::base
