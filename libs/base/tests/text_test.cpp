#include "harborvale/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harborvale::base {
namespace {

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

TEST(WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) ++count;
  }
  EXPECT_EQ(count, 25);
  for (char32_t c : {U'\u200B', U'\u180E', U'\uFEFF', U'a'}) EXPECT_FALSE(is_white_space(c));
}

TEST(Blank, Table) {
  struct Case { std::string text; bool blank; };
  const Case cases[] = {
      {"", true},
      {" \t\r\n", true},
      {utf8(0x3000) + utf8(0xA0), true},
      {utf8(0x2028) + utf8(0x85), true},
      {utf8(0x200B), false},
      {" 12 ", false},
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

TEST(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  const std::string text = utf8(0x3000) + " a b\t" + utf8(0x205F);
  EXPECT_EQ(trim(text), "a b");
  EXPECT_EQ(trim_start(text), "a b\t" + utf8(0x205F));
  EXPECT_EQ(trim_end(text), utf8(0x3000) + " a b");
  EXPECT_EQ(trim(utf8(0x200B)), utf8(0x200B));
  EXPECT_EQ(trim("é "), "é");
}

TEST(ParseU64, AcceptsAndRefuses) {
  struct Case { const char* text; std::optional<std::uint64_t> value; };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"000123", 123},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not a decimal digit here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.value) << c.text;
}

TEST(Utf8, RejectsOverlongSurrogatesAndTruncation) {
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9\xf0\x9f\x98\x80"));
}

TEST(Utf8, FaultGivesValidPrefixAndMaximalSubpart) {
  struct Case { std::string text; std::optional<Utf8Fault> fault; };
  const Case cases[] = {
      {"ok \xc3\xa9", std::nullopt},
      {"\xc3\x28", Utf8Fault{0, 1}},
      {"ab\xe2\x82", Utf8Fault{2, std::nullopt}},
      {"a\xe2\x82\x28", Utf8Fault{1, 2}},
      {"\xf0\x9f\x98\x28", Utf8Fault{0, 3}},
      {"\xed\xa0\x80", Utf8Fault{0, 1}},
      {"\xff", Utf8Fault{0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_utf8_fault(c.text), c.fault) << c.text;
}

}  // namespace
}  // namespace harborvale::base
