#pragma once

// Typed reading of records and enums on top of the pull reader.
//
// A record is declared once, as its fields in declaration order, each bound
// to the member it fills:
//
//   Result<RegisterUserHttpRequest> read_register_user(Reader& r) {
//     RegisterUserHttpRequest out;
//     auto done = read_record(r, "struct RegisterUserHttpRequest",
//                             {Field("email", out.email), Field("password", out.password)});
//     if (!done) return std::unexpected(done.error());
//     return out;
//   }
//
// and then reads both forms:
// - object form: keys in any order; unknown keys are skipped whatever their
//   (well-formed) value; a key given twice fails "duplicate field `{}`"; at
//   the closing brace the first required field not seen, in declaration
//   order, fails "missing field `{}`";
// - array form: all field values in declaration order; too few fail "invalid
//   length {n}, expected {description} with {count} elements", too many
//   fail "trailing elements in array";
// - any other value fails "invalid type: {found}, expected {description}".
//
// Field value readers: std::string, bool, std::uint8_t/16/32/64, std::int32_t,
// std::int64_t, std::vector<T> of those, and std::optional<T> of any of them
// read by default. Pass a reader function (Reader& -> Result<T>) for any other
// type, e.g. Field("request", out.request, protocol::control_request_from_json)
// or Field("peers", out.peers, array_of(read_peer)). A std::optional target is
// optional: a missing key or null leaves it empty. Every other field is
// required.
//
// A record that is written as well lists its fields once in a form
// (form.hpp), which reads through read_record.

#include "harborvale/json/reader.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace harborvale::json {

template <class T>
struct DefaultRead;

template <class T>
Result<T> read_as(Reader& r) {
  return DefaultRead<T>::read(r);
}

template <> struct DefaultRead<std::string> { static Result<std::string> read(Reader& r) { return r.read_string(); } };
template <> struct DefaultRead<bool> { static Result<bool> read(Reader& r) { return r.read_bool(); } };
template <> struct DefaultRead<std::uint8_t> { static Result<std::uint8_t> read(Reader& r) { return r.read_u8(); } };
template <> struct DefaultRead<std::uint16_t> { static Result<std::uint16_t> read(Reader& r) { return r.read_u16(); } };
template <> struct DefaultRead<std::uint32_t> { static Result<std::uint32_t> read(Reader& r) { return r.read_u32(); } };
template <> struct DefaultRead<std::uint64_t> { static Result<std::uint64_t> read(Reader& r) { return r.read_u64(); } };
template <> struct DefaultRead<std::int32_t> { static Result<std::int32_t> read(Reader& r) { return r.read_i32(); } };
template <> struct DefaultRead<std::int64_t> { static Result<std::int64_t> read(Reader& r) { return r.read_i64(); } };

// Reads a JSON array whose every element `read_element` reads; anything else
// fails "invalid type: {found}, expected a sequence".
template <class ReadFn>
auto read_array(Reader& r, ReadFn&& read_element)
    -> Result<std::vector<typename decltype(read_element(r))::value_type>> {
  using T = typename decltype(read_element(r))::value_type;
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != ValueKind::Array) return std::unexpected(r.invalid_type("a sequence"));
  if (auto begun = r.begin_array(); !begun) return std::unexpected(std::move(begun.error()));
  std::vector<T> out;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto element = read_element(r);
    if (!element) return std::unexpected(std::move(element.error()));
    out.push_back(std::move(*element));
  }
}

// A reader function for arrays of what `read_element` reads.
template <class ReadFn>
auto array_of(ReadFn read_element) {
  return [read_element](Reader& r) { return read_array(r, read_element); };
}

template <class T>
struct DefaultRead<std::vector<T>> {
  static Result<std::vector<T>> read(Reader& r) { return read_array(r, read_as<T>); }
};

// Reads null as an empty optional, anything else with `read_value`.
template <class ReadFn>
auto read_optional(Reader& r, ReadFn&& read_value)
    -> Result<std::optional<typename decltype(read_value(r))::value_type>> {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return std::nullopt;
  auto value = read_value(r);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional(std::move(*value));
}

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One field of a record: its key, whether it is required, and how its value
// is read into the bound target. The target must outlive the read_record call.
class Field {
 public:
  template <class T>
  Field(std::string_view name, T& target)
      : Field(name, target, [](Reader& r) { return read_as<typename Value<T>::type>(r); }) {}

  // `read` returns Result<U> with U the target type (or, for an optional
  // target, the type inside it).
  template <class T, class ReadFn>
  Field(std::string_view name, T& target, ReadFn read) : name_(name), required_(!detail::IsOptional<T>::value) {
    if constexpr (detail::IsOptional<T>::value) {
      read_ = [&target, read](Reader& r) -> Result<void> {
        auto value = read_optional(r, read);
        if (!value) return std::unexpected(std::move(value.error()));
        target = std::move(*value);
        return {};
      };
      clear_ = [&target] { target.reset(); };
    } else {
      read_ = [&target, read](Reader& r) -> Result<void> {
        auto value = read(r);
        if (!value) return std::unexpected(std::move(value.error()));
        target = std::move(*value);
        return {};
      };
    }
  }

  std::string_view name() const noexcept { return name_; }
  bool required() const noexcept { return required_; }
  Result<void> read(Reader& r) const { return read_(r); }
  // Called for an optional field whose key was missing.
  void clear() const {
    if (clear_) clear_();
  }

 private:
  template <class T> struct Value { using type = T; };
  template <class T> struct Value<std::optional<T>> { using type = T; };

  std::string_view name_;
  bool required_;
  std::function<Result<void>(Reader&)> read_;
  std::function<void()> clear_;
};

// Reads a record in object or array form into the fields' targets. On
// failure the targets may hold part of the value; callers discard it.
// `description` is e.g. "struct ScreenMetrics" or
// "struct variant ControlRequest::Login".
Result<void> read_record(Reader& r, std::string_view description, std::span<const Field> fields);
inline Result<void> read_record(Reader& r, std::string_view description, std::initializer_list<Field> fields) {
  return read_record(r, description, std::span<const Field>(fields.begin(), fields.size()));
}

// "struct ScreenMetrics with 3 elements", "... with 1 element".
std::string field_count_text(std::string_view description, std::size_t count);

// Enums in the externally tagged form: a unit variant is its name as a string
// (or an object whose only member is the name holding null); a struct or
// newtype variant is an object whose only member is the name holding the
// variant's value.
enum class VariantKind { Unit, Newtype, Struct };

struct VariantSpec {
  std::string_view name;
  VariantKind kind;
};

// Reads an enum value of the type whose variants, in index order, are
// `variants`, and gives the index of the variant read. For a newtype or struct
// variant `read_body(index, reader)` reads the value under the name (returning
// Result<void>); the closing brace is checked after it.
//
// Failures: "unknown variant `{}`, expected {list}" for a name that is no
// variant; "invalid type: unit variant, expected struct variant" (or
// "newtype variant") for a bare string naming a variant with data; "invalid
// type: {found}, expected unit" for a unit variant's object holding non-null;
// syntax errors for any other value, an empty object or a second member.
Result<std::size_t> read_enum(Reader& r, std::span<const VariantSpec> variants,
                              const std::function<Result<void>(std::size_t, Reader&)>& read_body);

// "`A` or `B`", or "one of `A`, `B`, `C`".
std::string variant_list(std::span<const VariantSpec> variants);

}  // namespace harborvale::json
