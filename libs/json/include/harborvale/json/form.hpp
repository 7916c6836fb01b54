#pragma once

// A record's fields listed once, for reading and writing alike.
//
// A form is a function that binds each field's key to its member, in
// declaration order, and works on both a value being read and a value being
// written:
//
//   auto fields(OneOf<Login> auto& v) {
//     return std::tuple(member("email", v.email), member("password", v.password));
//   }
//
//   read_form<Login>(reader, "struct Login", [](auto& v) { return fields(v); });
//   write_form(writer, login, KeyOrder::Sorted, [](auto& v) { return fields(v); });
//
// Reading follows read_record (record.hpp). Writing emits an object whose
// members come in declaration order or sorted by key (byte order), an absent
// optional as null. A member made with `late_member` was added after the
// record's array form was fixed: it is read from the object form only and
// written only when present, so older peers read the body as before. Late
// members stand last.

#include "harborvale/json/record.hpp"
#include "harborvale/json/writer.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace harborvale::json {

enum class KeyOrder { Declared, Sorted };

// Lets one form function serve a record and a const record.
template <class M, class... T>
concept OneOf = (std::same_as<std::remove_const_t<M>, T> || ...);

// Marks a member read and written by the defaults for its type.
struct ByDefault {};

template <class T, class ReadFn = ByDefault, class WriteFn = ByDefault>
struct Member {
  std::string_view name;
  T& target;
  ReadFn read{};
  // (Writer&, const U&) with U the member's type (inside an optional).
  WriteFn write{};
  bool late = false;
};

template <class T>
Member<T> member(std::string_view name, T& target) {
  return {name, target};
}

template <class T, class ReadFn, class WriteFn>
Member<T, ReadFn, WriteFn> member(std::string_view name, T& target, ReadFn read, WriteFn write) {
  return {name, target, std::move(read), std::move(write)};
}

template <class T>
Member<T> late_member(std::string_view name, T& target) {
  static_assert(detail::IsOptional<std::remove_const_t<T>>::value, "a late member must be optional");
  return {name, target, {}, {}, true};
}

inline void write_as(Writer& w, const std::string& s) { w.string(s); }
inline void write_as(Writer& w, bool b) { w.boolean(b); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void write_as(Writer& w, T n) {
  w.number(n);
}

namespace detail {

template <class T, class ReadFn, class WriteFn>
Field to_field(const Member<T, ReadFn, WriteFn>& m) {
  if constexpr (std::is_same_v<ReadFn, ByDefault>) {
    return Field(m.name, m.target);
  } else {
    return Field(m.name, m.target, m.read);
  }
}

template <class WriteFn, class U>
void write_plain(Writer& w, const WriteFn& write, const U& value) {
  if constexpr (std::is_same_v<WriteFn, ByDefault>) {
    write_as(w, value);
  } else {
    write(w, value);
  }
}

template <class T, class ReadFn, class WriteFn>
void write_member(Writer& w, const Member<T, ReadFn, WriteFn>& m) {
  if constexpr (IsOptional<std::remove_const_t<T>>::value) {
    if (!m.target && m.late) return;
    w.key(m.name);
    if (m.target) {
      write_plain(w, m.write, *m.target);
    } else {
      w.null();
    }
  } else {
    w.key(m.name);
    write_plain(w, m.write, m.target);
  }
}

}  // namespace detail

// Reads a Record in object or array form; `fields` is the record's form.
template <class Record, class FieldsFn>
Result<Record> read_form(Reader& r, std::string_view description, FieldsFn fields) {
  Record out;
  const auto members = fields(out);
  const auto all = std::apply([](const auto&... m) { return std::array<Field, sizeof...(m)>{detail::to_field(m)...}; },
                              members);
  const std::size_t early =
      std::apply([](const auto&... m) { return (std::size_t{0} + ... + std::size_t{m.late ? 0u : 1u}); }, members);
  std::size_t count = all.size();
  if (early != all.size()) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == ValueKind::Array) count = early;
  }
  if (auto read = read_record(r, description, std::span<const Field>(all.data(), count)); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

// Writes a Record as an object; `fields` is the record's form.
template <class Record, class FieldsFn>
void write_form(Writer& w, const Record& record, KeyOrder order, FieldsFn fields) {
  const auto members = fields(record);
  constexpr std::size_t n = std::tuple_size_v<std::remove_const_t<decltype(members)>>;
  std::array<std::size_t, n> sequence{};
  for (std::size_t i = 0; i < n; ++i) sequence[i] = i;
  if (order == KeyOrder::Sorted) {
    const auto names = std::apply([](const auto&... m) { return std::array<std::string_view, n>{m.name...}; }, members);
    std::sort(sequence.begin(), sequence.end(), [&names](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  }
  w.begin_object();
  for (const std::size_t index : sequence) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? detail::write_member(w, std::get<I>(members)) : void()), ...);
    }(std::make_index_sequence<n>{});
  }
  w.end_object();
}

template <class Record, class FieldsFn>
std::string form_to_text(const Record& record, KeyOrder order, FieldsFn fields) {
  Writer w;
  write_form(w, record, order, fields);
  return std::move(w).take();
}

}  // namespace harborvale::json
