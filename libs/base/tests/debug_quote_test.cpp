#include "harborvale/base/debug_quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harborvale::base {
namespace {

TEST(DebugQuote, EscapesAndKeepsByTheRules) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"it's olá, ção 😀 ~", R"("it's olá, ção 😀 ~")"},
      {"e\u0301", R"("e\u{301}")"},            // combining mark: Grapheme_Extend
      {"a\u200db\u200cc", R"("a\u{200d}b\u{200c}c")"},  // joiners: format and Grapheme_Extend
      {"\u00a0\u2028\u3000", R"("\u{a0}\u{2028}\u{3000}")"},  // separators other than the space
      {"\u200b\ufeff\u00ad", R"("\u{200b}\u{feff}\u{ad}")"},  // format characters
      {"\ue000\U0010fffd", R"("\u{e000}\u{10fffd}")"},        // private use
      {"\u0378", R"("\u{378}")"},                              // unassigned
      {"\xff" "a\xc3", R"("\x{ff}a\x{c3}")"},                  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

TEST(DebugQuote, AppendsAndNamesItsUnicodeVersion) {
  std::string out = "Some(";
  append_debug_quoted(out, "x\n");
  EXPECT_EQ(out, "Some(\"x\\n\"");
  EXPECT_EQ(debug_quote_unicode_version(), "15.0.0");
  EXPECT_FALSE(is_debug_escaped(U' '));
  EXPECT_TRUE(is_debug_escaped(U'\U000E0100'));  // variation selector: Grapheme_Extend
}

}  // namespace
}  // namespace harborvale::base
