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

// Where a text stops being valid UTF-8: the number of valid bytes before the
// first ill-formed sequence, and that sequence's length counted as its maximal
// subpart (1 to 3), or nullopt when the text ends inside a sequence that was
// valid so far. No fault at all gives nullopt.
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<std::uint8_t> invalid_length;
  bool operator==(const Utf8Fault&) const = default;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view s) noexcept;

// True when the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

// Appends the UTF-8 form of `c` (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

}  // namespace harborvale::base
