/*
 * Tests the Reader and the record and enum helpers against exact error strings, each ending in the
 * line and column where reading stopped. Account and Peer are read through read_record, whose
 * Field list order is also the positional order for array input. Shapes are read through read_enum
 * with a fixed variant table. Cases sit in tables so each input and its expected result stay side
 * by side.
 */
#include "harborvale/json/reader.hpp"
#include "harborvale/json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harborvale::json {
namespace {

// Gives a placeholder on success so an unexpected success reads clearly in assertion messages.
template <class T>
std::string failure(const Result<T>& r) {
  return r.has_value() ? std::string("<no failure>") : r.error().to_string();
}

struct Account {
  std::string email;
  std::optional<std::string> nick;
  std::uint64_t id = 0;
  std::vector<std::uint64_t> tags;
};

Result<Account> read_account(Reader& r) {
  Account a;
  // Preset so the tests can see that a missing or null nick is cleared rather than kept.
  a.nick = "stale";
  auto done = read_record(r, "struct Account",
                          {Field("email", a.email), Field("nick", a.nick), Field("id", a.id), Field("tags", a.tags)});
  if (!done) return std::unexpected(done.error());
  return a;
}

Result<Account> parse_account(std::string_view text) { return read_document(text, read_account); }

TEST(Record, ReadsObjectFormInAnyOrderSkippingUnknownKeys) {
  // The unknown key "x" carries a nested value holding every scalar kind, all of which must be
  // skipped.
  auto a = parse_account(R"( {"tags":[1,2],"x":{"deep":[null,true,"s",-1.5e3]},"id":7,"email":"a@b"} )");
  ASSERT_TRUE(a.has_value()) << failure(a);
  EXPECT_EQ(a->email, "a@b");
  EXPECT_EQ(a->id, 7u);
  EXPECT_EQ(a->tags, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(a->nick.has_value()) << "a missing optional key reads as absent";

  auto with_null = parse_account(R"({"email":"","nick":null,"id":0,"tags":[]})");
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(with_null->nick.has_value());
}

TEST(Record, ReadsArrayFormInDeclarationOrder) {
  // Array form fills nick by position and accepts the largest u64.
  auto a = parse_account(R"(["a@b", "n", 18446744073709551615, [3]])");
  ASSERT_TRUE(a.has_value()) << failure(a);
  EXPECT_EQ(a->nick, "n");
  EXPECT_EQ(a->id, UINT64_MAX);
}

// Columns point at where the reader stood when it failed: the first case's 20-character object is
// complete, so the missing field is reported at its closing brace, column 20.
TEST(Record, Failures) {
  struct Case {
    const char* text;
    const char* failure;
  };
  // The number cases split type errors from value errors. -1 is an integer out of range for u64
  // (invalid value), while 5.0 and 18446744073709551616, one past the u64 maximum, count as
  // floating point (invalid type). Empty input fails at column 0.
  const Case cases[] = {
      {R"({"email":"a","id":1})", "missing field `tags` at line 1 column 20"},
      {R"({"id":1,"tags":[]})", "missing field `email` at line 1 column 18"},
      {R"({"email":"a","email":"b","id":1,"tags":[]})", "duplicate field `email` at line 1 column 21"},
      {R"(["a"])", "invalid length 1, expected struct Account with 4 elements at line 1 column 5"},
      {R"(["a",null,1,[],5])", "trailing elements in array at line 1 column 15"},
      {R"("a")", "invalid type: string \"a\", expected struct Account at line 1 column 3"},
      {R"({"email":7,"id":1,"tags":[]})", "invalid type: integer `7`, expected a string at line 1 column 10"},
      {R"({"email":"a","nick":false,"id":1,"tags":[]})",
       "invalid type: boolean `false`, expected a string at line 1 column 25"},
      {R"({"email":"a","id":5.0,"tags":[]})", "invalid type: floating point `5.0`, expected u64 at line 1 column 21"},
      {R"({"email":"a","id":-1,"tags":[]})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"email":"a","id":18446744073709551616,"tags":[]})",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 38"},
      {R"({"email":"a","id":1,"tags":{}})", "invalid type: object, expected a sequence at line 1 column 28"},
      {"{\"email\":\"a\",\n \"id\":1,\n \"tags\":[1,]}", "trailing comma at line 3 column 12"},
      {R"({"email":"a","id":1,"tags":[]} x)", "trailing characters at line 1 column 32"},
      {R"({"email":"a" "id":1})", "expected `,` or `}` at line 1 column 14"},
      {R"({"email" "a"})", "expected `:` at line 1 column 10"},
      {R"({"email":"a",})", "trailing comma at line 1 column 14"},
      {R"({email:"a"})", "key must be a string at line 1 column 2"},
      {R"({"email":"a)", "EOF while parsing a string at line 1 column 11"},
      {R"({"email":"a")", "EOF while parsing an object at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"email":"a\q"})", "invalid escape at line 1 column 13"},
      {"{\"email\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"email\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"email":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
  };
  // The input text is attached so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(failure(parse_account(c.text)), c.failure) << c.text;
}

TEST(Reader, UnescapesStringsExactly) {
  auto s = read_document(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 x")", [](Reader& r) { return r.read_string(); });
  ASSERT_TRUE(s.has_value()) << failure(s);
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80 x");
}

TEST(Reader, IntegerWidths) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;  // nullopt: refused with `failure`
    const char* failure;
  };
  auto read_i32 = [](std::string_view t) { return read_document(t, [](Reader& r) { return r.read_i32(); }); };
  // Both i32 bounds are accepted and one past either bound is an invalid value; "-0", exponents
  // and integers beyond i64 count as floating point, an invalid type.
  const Case i32_cases[] = {
      {"-2147483648", -2147483648LL, ""},
      {"2147483647", 2147483647, ""},
      {"2147483648", std::nullopt, "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483649", std::nullopt, "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"-0", std::nullopt, "invalid type: floating point `-0`, expected i32 at line 1 column 2"},
      {"-9223372036854775809", std::nullopt,
       "invalid type: floating point `-9223372036854775809`, expected i32 at line 1 column 20"},
      {"1e2", std::nullopt, "invalid type: floating point `1e2`, expected i32 at line 1 column 3"},
      {"\"1\"", std::nullopt, "invalid type: string \"1\", expected i32 at line 1 column 3"},
  };
  for (const auto& c : i32_cases) {
    auto r = read_i32(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << failure(r);
      EXPECT_EQ(*r, *c.value);
    } else {
      EXPECT_EQ(failure(r), c.failure);
    }
  }
  EXPECT_EQ(failure(read_document("256", [](Reader& r) { return r.read_u8(); })),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(failure(read_document("65536", [](Reader& r) { return r.read_u16(); })),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(failure(read_document("1.0", [](Reader& r) { return r.read_u32(); })),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 3");
  // The i64 minimum must parse even though its magnitude exceeds the i64 maximum.
  auto min = read_document("-9223372036854775808", [](Reader& r) { return r.read_i64(); });
  ASSERT_TRUE(min.has_value());
  EXPECT_EQ(*min, INT64_MIN);
}

TEST(Reader, NestingStopsAt128Levels) {
  // Builds `levels` arrays nested inside each other, e.g. 2 gives "[[]]".
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto skip = [](Reader& r) { return r.skip_value(); };
  EXPECT_TRUE(read_document(nested(127), skip).has_value());
  // The 128th opening bracket, at column 128, is the one refused.
  EXPECT_EQ(failure(read_document(nested(128), skip)), "recursion limit exceeded at line 1 column 128");
  // An object wrapping 126 arrays makes 127 levels, so objects count toward the same limit.
  const std::string objects = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_document(objects, skip).has_value());
}

struct Peer {
  std::uint64_t remote_id = 0;
  std::uint64_t last = 0;
};

Result<Peer> read_peer(Reader& r) {
  Peer p;
  auto done = read_record(r, "struct Peer", {Field("remote_id", p.remote_id), Field("last", p.last)});
  if (!done) return std::unexpected(done.error());
  return p;
}

TEST(Record, NestedRecordsThroughReaderFunctions) {
  struct Book {
    std::vector<Peer> peers;
    std::optional<Peer> best;
  } book;
  // The peers list mixes object and array form for its elements.
  auto done = read_document(R"({"peers":[{"remote_id":1,"last":2},[3,4]],"best":{"last":6,"remote_id":5}})",
                            [&](Reader& r) {
                              // array_of(read_peer) reads each list element with read_peer, while
                              // the optional best goes through read_peer directly.
                              return read_record(r, "struct Book",
                                                 {Field("peers", book.peers, array_of(read_peer)),
                                                  Field("best", book.best, read_peer)});
                            });
  ASSERT_TRUE(done.has_value()) << failure(done);
  ASSERT_EQ(book.peers.size(), 2u);
  EXPECT_EQ(book.peers[1].last, 4u);
  ASSERT_TRUE(book.best.has_value());
  EXPECT_EQ(book.best->remote_id, 5u);
}

// A variant's position in this table is the index read_enum returns and the body reader dispatches
// on.
const VariantSpec kShapes[] = {
    {"Dot", VariantKind::Unit}, {"Box", VariantKind::Struct}, {"Tag", VariantKind::Newtype}};

Result<std::size_t> read_shape(Reader& r) {
  return read_enum(r, kShapes, [](std::size_t index, Reader& reader) -> Result<void> {
    // Index 2 is Tag, whose body is a string. Any other index reaching here is Box, since
    // read_enum handles unit variants itself. w is only read to validate it and is then dropped.
    if (index == 2) {
      auto s = reader.read_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    std::uint32_t w = 0;
    return read_record(reader, "struct variant Shape::Box", {Field("w", w)});
  });
}

TEST(Enum, ReadsEveryFormAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::size_t> index;
    const char* failure;
  };
  // Unit variants may be a string or a null-valued object, while struct and newtype variants must
  // be objects. In {"Nope" 1} the bad name is reported before the missing colon, and a second key
  // fails where the closing brace is expected, at column 12.
  const Case cases[] = {
      {R"("Dot")", 0, ""},
      {R"({"Dot":null})", 0, ""},
      {R"( { "Box" : { "w" : 1 } } )", 1, ""},
      {R"({"Box":[1]})", 1, ""},
      {R"({"Tag":"x"})", 2, ""},
      {R"("dot")", std::nullopt, "unknown variant `dot`, expected one of `Dot`, `Box`, `Tag` at line 1 column 5"},
      {R"({"Nope":1})", std::nullopt, "unknown variant `Nope`, expected one of `Dot`, `Box`, `Tag` at line 1 column 7"},
      {R"({"Nope" 1})", std::nullopt, "unknown variant `Nope`, expected one of `Dot`, `Box`, `Tag` at line 1 column 7"},
      {R"({"Dot" null})", std::nullopt, "expected `:` at line 1 column 8"},
      {R"("Box")", std::nullopt, "invalid type: unit variant, expected struct variant at line 1 column 5"},
      {R"("Tag")", std::nullopt, "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"({"Dot":{}})", std::nullopt, "invalid type: object, expected unit at line 1 column 8"},
      {R"({"Dot":null,"Box":{"w":1}})", std::nullopt, "expected `}` at line 1 column 12"},
      {R"({})", std::nullopt, "expected a variant name at line 1 column 2"},
      {R"({"Dot":null)", std::nullopt, "EOF while parsing an object at line 1 column 11"},
      {R"(0)", std::nullopt, "expected a variant name or an object at line 1 column 1"},
      {"\n  []", std::nullopt, "expected a variant name or an object at line 2 column 3"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = read_document(c.text, read_shape);
    if (c.index) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << failure(r);
      EXPECT_EQ(*r, *c.index);
    } else {
      EXPECT_EQ(failure(r), c.failure) << c.text;
    }
  }
  // Exactly two variants are joined with "or" and get no "one of".
  const VariantSpec two[] = {{"X86_64", VariantKind::Unit}, {"AArch64", VariantKind::Unit}};
  EXPECT_EQ(variant_list(two), "`X86_64` or `AArch64`");
}

}  // namespace
}  // namespace harborvale::json
