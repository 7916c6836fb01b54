#pragma once

// A pull reader over one JSON text held in memory.
//
// The reader walks the text once, front to back; every call reads the next
// value (or part of one) and either succeeds or returns the Error that ends
// the reading. After an error the reader must not be used again.
//
// Failure texts that callers see (without the " at line L column C" suffix
// that Error::to_string adds):
//   invalid type: {found}, expected {expected}   a value of the wrong JSON type
//   invalid value: integer `{n}`, expected {w}   a whole number outside width w
//   syntax faults ("expected `:`", "EOF while parsing an object", "trailing
//   characters", "recursion limit exceeded", ...)
// {found} describes the value read: string "x", integer `7`, floating point
// `1.0`, boolean `true`, null, object, array.
//
// Integers: a number with a fraction or an exponent, -0, and a whole number
// outside [-2^63, 2^64 - 1] count as floating point (so they fail "invalid
// type"); other whole numbers outside the width fail "invalid value".
//
// Nesting: arrays and objects 128 levels deep are refused (127 are read).
// Not thread-safe; the text must outlive the reader.

#include "harborvale/json/error.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::json {

enum class ValueKind { Null, Bool, Number, String, Object, Array };

class Reader {
 public:
  static constexpr std::size_t kMaxDepth = 128;

  explicit Reader(std::string_view text) noexcept : text_(text) {}

  // The kind of the next value, without consuming it. Fails at the end of the
  // input or at a byte that cannot start a value.
  Result<ValueKind> peek();

  // Scalars. `expected` names the caller's type in "invalid type" failures.
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<std::uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  Result<std::uint32_t> read_u32();
  Result<std::uint16_t> read_u16();
  Result<std::uint8_t> read_u8();
  Result<std::int32_t> read_i32();
  Result<std::int64_t> read_i64();
  // Consumes a null, or fails "invalid type: ..., expected {expected}".
  Result<void> read_null(std::string_view expected);
  // Consumes a null and gives true, or leaves any other value and gives false.
  Result<bool> read_null_if_present();

  // Objects: begin_object, then next_key until it gives nullopt (the closing
  // brace has then been consumed). next_key consumes the key's colon too; the
  // caller reads or skips the member's value before the next call.
  Result<void> begin_object();
  Result<std::optional<std::string>> next_key();
  // next_key in two steps, for a caller that judges the key before its colon
  // is read: the key alone (nullopt at the closing brace), then the colon.
  Result<std::optional<std::string>> next_key_name();
  Result<void> key_colon();
  // Consumes the closing brace of an object whose members the caller has
  // read itself; anything else there is a syntax error.
  Result<void> end_object();

  // Arrays: begin_array, then next_element until it gives false (the closing
  // bracket has then been consumed); after true, the caller reads one value.
  Result<void> begin_array();
  Result<bool> next_element();

  // Reads and discards one well-formed value of any kind.
  Result<void> skip_value();

  // Succeeds when only white space is left.
  Result<void> finish();

  // "invalid type: {found}, expected {expected}", consuming the value found
  // (or the syntax error hit while reading it).
  Error invalid_type(std::string_view expected);

  // A failure with the caller's text at the last byte consumed.
  Error error(std::string message) const;
  // A failure with the caller's text at the next byte not yet consumed (after
  // white space): for a value that is wrong from its first byte on.
  Error error_at_next(std::string message);

 private:
  struct Number;

  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view width);
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view width);
  Result<Number> lex_number();
  // A number without fraction or exponent that fits 64 bits, else the
  // failure named after `width`.
  Result<Number> read_whole_number(std::string_view width);
  Error out_of_range(const Number& n, std::string_view width) const;
  Result<std::string> lex_string();
  Result<void> lex_literal(std::string_view word);
  Result<void> enter(char bracket);
  void leave() noexcept;
  void skip_white_space() noexcept;
  Error error_at(std::size_t offset, std::string message) const;
  Error eof_error(std::string_view while_parsing) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool first_in_container_ = false;
};

// Reads a whole text as one value with `read` (a callable taking Reader& and
// returning Result<T>); only white space may follow the value.
template <class ReadFn>
auto read_document(std::string_view text, ReadFn&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader reader(text);
  auto value = read(reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

}  // namespace harborvale::json
