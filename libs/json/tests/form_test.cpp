/*
 * Tests read_form and write_form with member tuples built by the fields overloads. It covers
 * sorted output at every nesting level, declared order, round trips, and how late members are
 * written and read. Inner is nested in Outer through member with explicit read and write
 * functions, so Outer's key order reaches Inner only through write_inner.
 */
#include "harborvale/json/form.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace harborvale::json {
namespace {

struct Inner {
  std::int64_t b = 0;
  std::string a;
  std::optional<std::string> c;
  bool operator==(const Inner&) const = default;
};

struct Outer {
  Inner request;
  std::uint64_t owner_user_id = 0;
  std::optional<std::string> note;
  bool operator==(const Outer&) const = default;
};

// Declared as b, a, c, so sorted output reorders the keys to a, b, c.
auto fields(OneOf<Inner> auto& v) { return std::tuple(member("b", v.b), member("a", v.a), member("c", v.c)); }

constexpr auto kInnerFields = [](auto& v) { return fields(v); };

Result<Inner> read_inner(Reader& r) { return read_form<Inner>(r, "struct Inner", kInnerFields); }
void write_inner(Writer& w, const Inner& inner) { write_form(w, inner, KeyOrder::Sorted, kInnerFields); }

auto fields(OneOf<Outer> auto& v) {
  return std::tuple(member("request", v.request, read_inner, write_inner), member("owner_user_id", v.owner_user_id),
                    late_member("note", v.note));
}

constexpr auto kOuterFields = [](auto& v) { return fields(v); };

Result<Outer> read_outer(std::string_view text) {
  return read_document(text, [](Reader& r) { return read_form<Outer>(r, "struct Outer", kOuterFields); });
}

TEST(Form, SortedKeysGoOutSortedAtEveryLevel) {
  // The largest u64 must round-trip without loss; c, being nullopt, is written as null, while
  // note, a late member, is left out.
  const Outer v{{-1, "x/y", std::nullopt}, std::uint64_t{18446744073709551615u}, std::nullopt};
  const std::string text = form_to_text(v, KeyOrder::Sorted, kOuterFields);
  EXPECT_EQ(text, R"({"owner_user_id":18446744073709551615,"request":{"a":"x/y","b":-1,"c":null}})");
  EXPECT_EQ(read_outer(text).value(), v);
}

TEST(Form, LateMembersAreWrittenWhenPresentAndReadFromObjectsOnly) {
  const Outer v{{2, "a", "c"}, 7, "n"};
  EXPECT_EQ(form_to_text(v, KeyOrder::Declared, kOuterFields),
            R"({"request":{"a":"a","b":2,"c":"c"},"owner_user_id":7,"note":"n"})");
  // Object keys may come in any order, and the nested record may use array form.
  EXPECT_EQ(read_outer(R"({"note":"n","owner_user_id":7,"request":[2,"a","c"]})").value(), v);
  // An array that stops before the late member leaves it empty; an array that includes it fails.
  EXPECT_EQ(read_outer(R"([[2,"a","c"],7])").value(), (Outer{{2, "a", "c"}, 7, std::nullopt}));
  EXPECT_EQ(read_outer(R"([[2,"a","c"],7,"n"])").error().to_string(), "trailing elements in array at line 1 column 15");
}

}  // namespace
}  // namespace harborvale::json
