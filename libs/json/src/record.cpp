/*
 * Reads fixed-shape records and enum values from a Reader, and builds the text of their error
 * messages. read_record accepts a record either as an array, matched to the fields by position, or
 * as an object, matched by key name, and writes each value through its Field. read_enum accepts a
 * unit variant as a bare string, or any variant as a one-key object whose value goes to a
 * caller-supplied body reader. Failures use variant_list and field_count_text to name what was
 * expected.
 */
#include "harborvale/json/record.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace harborvale::json {

// Picks the plural from the count: ("struct Account", 4) gives "struct Account with 4 elements",
// and a count of 1 gives "element".
std::string field_count_text(std::string_view description, std::size_t count) {
  return fmt::format("{} with {} element{}", description, count, count == 1 ? "" : "s");
}

Result<void> read_record(Reader& r, std::string_view description, std::span<const Field> fields) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));

  // In array form every field is positional and must be present, and nothing is cleared or
  // skipped, so a 3-element array for 4 fields fails.
  if (*kind == ValueKind::Array) {
    if (auto ok = r.begin_array(); !ok) return ok;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      // The array ended before field i, so i is the number of elements read: `["a"]` for four
      // fields reports "invalid length 1".
      if (!*more) {
        return std::unexpected(
            r.error(fmt::format("invalid length {}, expected {}", i, field_count_text(description, fields.size()))));
      }
      if (auto ok = fields[i].read(r); !ok) return ok;
    }
    // After the last field the array must close; one more element is an error rather than being
    // skipped.
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(r.error("trailing elements in array"));
    return {};
  }

  // Any value other than an array or object fails here, with the record's description as the
  // expected type.
  if (*kind != ValueKind::Object) return std::unexpected(r.invalid_type(description));
  if (auto ok = r.begin_object(); !ok) return ok;
  // Records have a handful of fields, so a linear lookup beats hashing.
  std::vector<bool> seen(fields.size(), false);
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // Each key is matched by exact comparison against every field name; a key with no field has
    // its value skipped, so unknown keys never fail.
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name() == **key; });
    if (it == fields.end()) {
      if (auto ok = r.skip_value(); !ok) return ok;
      continue;
    }
    const auto index = static_cast<std::size_t>(it - fields.begin());
    if (seen[index]) return std::unexpected(r.error(fmt::format("duplicate field `{}`", it->name())));
    seen[index] = true;
    if (auto ok = it->read(r); !ok) return ok;
  }
  // Only fields whose keys were absent reach this pass: a required field fails, and an optional
  // one is cleared so a value the caller preset does not survive.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    if (fields[i].required()) return std::unexpected(r.error(fmt::format("missing field `{}`", fields[i].name())));
    fields[i].clear();
  }
  return {};
}

// Two names give "`A` or `B`", three or more give "one of `A`, `B`, `C`", one gives just "`A`",
// and none gives an empty string.
std::string variant_list(std::span<const VariantSpec> variants) {
  if (variants.size() == 2) return fmt::format("`{}` or `{}`", variants[0].name, variants[1].name);
  std::string out = variants.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", variants[i].name);
  }
  return out;
}

namespace {

// Matching is case-sensitive, so "dot" does not match "Dot".
Result<std::size_t> find_variant(Reader& r, std::span<const VariantSpec> variants, std::string_view name) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name == name) return i;
  }
  return std::unexpected(r.error(fmt::format("unknown variant `{}`, expected {}", name, variant_list(variants))));
}

}  // namespace

Result<std::size_t> read_enum(Reader& r, std::span<const VariantSpec> variants,
                              const std::function<Result<void>(std::size_t, Reader&)>& read_body) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));

  if (*kind == ValueKind::String) {
    auto name = r.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    auto index = find_variant(r, variants, *name);
    if (!index) return index;
    // A bare string only names a unit variant; naming a struct or newtype variant this way is an
    // error because its body is missing.
    switch (variants[*index].kind) {
      case VariantKind::Unit: return index;
      case VariantKind::Struct: return std::unexpected(r.error("invalid type: unit variant, expected struct variant"));
      case VariantKind::Newtype: return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
    }
  }
  if (*kind != ValueKind::Object) return std::unexpected(r.error_at_next("expected a variant name or an object"));

  if (auto ok = r.begin_object(); !ok) return std::unexpected(std::move(ok.error()));
  // An unknown name is reported even when no colon follows it.
  auto name = r.next_key_name();
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name) return std::unexpected(r.error("expected a variant name"));
  // The name is checked before the colon, so an unknown name is reported ahead of a missing colon.
  auto index = find_variant(r, variants, **name);
  if (!index) return index;
  if (auto colon = r.key_colon(); !colon) return std::unexpected(std::move(colon.error()));
  // A unit variant's value must be null; other kinds are read entirely by read_body, which
  // receives the variant's index.
  if (variants[*index].kind == VariantKind::Unit) {
    if (auto ok = r.read_null("unit"); !ok) return std::unexpected(std::move(ok.error()));
  } else if (auto ok = read_body(*index, r); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Requiring the object to close here limits it to one key, so a second variant after the first
  // fails.
  if (auto ok = r.end_object(); !ok) return std::unexpected(std::move(ok.error()));
  return index;
}

}  // namespace harborvale::json
