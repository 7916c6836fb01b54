/*
 * Tests that fit_with_ellipsis shortens a text to a width by cutting only between whole UTF-8
 * characters and ending the cut text in an ellipsis, and that is_shortened compares the texts
 * rather than their lengths. The first two tests measure with a one-unit-per-character function,
 * so widths are character counts. The third builds a real font through Fonts and an ImFontAtlas
 * and checks that the fitted text never measures wider than its room.
 */
#include "text_fit.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <string>

#include "fonts.hpp"
#include "harborvale/base/text.hpp"

namespace harborvale::gui {
namespace {

// One unit per character, whatever its bytes.
float characters(std::string_view text) {
  // Counts characters, not bytes: for example, the two-byte "ç" and the three-byte "€" each add 1.
  float count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const auto c = base::decode_utf8_char(text.substr(at));
    // A byte that does not start a valid character still counts as one unit and advances one byte,
    // so the loop always ends.
    at += c ? c->length : 1;
  }
  return count;
}

TEST(TextFit, CutsBetweenCharactersAndEndsInAnEllipsis) {
  struct Case {
    std::string text;
    float width;
    std::string shown;
  };
  // The ellipsis takes one unit of the width: "Pronto" at width 5 keeps four letters plus "…".
  // Width 1 holds only the ellipsis, and width 0.5 cannot hold even that, so the result is empty.
  const Case cases[] = {
      {"Pronto", 6, "Pronto"},
      {"Pronto", 10, "Pronto"},
      {"Pronto", 5, "Pron\u2026"},
      {"erro: transport error", 7, "erro:\u2026"},  // no space before the ellipsis
      {"ca\u00e7\u00e3o de pe\u00e7as", 5, "ca\u00e7\u00e3\u2026"},  // never inside a character
      {"\u20ac\u20ac\u20ac\u20ac", 3, "\u20ac\u20ac\u2026"},
      {"abc", 1, "\u2026"},
      {"abc", 0.5f, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_with_ellipsis(c.text, c.width, characters), c.shown) << c.text;
}

TEST(TextFit, ATextIsShortenedWhenWhatIsShownDiffersWhateverItsLength) {
  // Three characters give way to "…", three bytes: the same length.
  const std::string whole = "Aguardando conexao";
  // 15 ASCII characters plus "…" fill 16 units and take 15 + 3 = 18 bytes, the same byte count as
  // the 18-character original.
  const std::string shown = fit_with_ellipsis(whole, 16, characters);
  EXPECT_EQ(shown, "Aguardando cone\u2026");
  EXPECT_EQ(shown.size(), whole.size());
  EXPECT_TRUE(is_shortened(whole, shown));
  EXPECT_FALSE(is_shortened(whole, fit_with_ellipsis(whole, 18, characters)));
}

TEST(TextFit, TheFittedStatusNeverOutgrowsItsRoomInTheRealFont) {
  ImFontAtlas atlas;
  const Fonts fonts(atlas, 1.0f);
  ASSERT_TRUE(atlas.Build());
  ImFont* font = fonts.get(Face::Sans, 11.5f);
  const auto measure = [font](std::string_view text) {
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
  };
  const std::string status = "erro: transport error: Failed to connect to 127.0.0.1 port 7878: Connection refused";
  // The smaller rooms force a cut and the largest holds the whole status, so both branches below
  // are exercised.
  for (const float room : {40.0f, 120.0f, 333.3f, 1000.0f}) {
    const std::string shown = fit_with_ellipsis(status, room, measure);
    EXPECT_LE(measure(shown), room) << shown;
    if (measure(status) > room) {
      EXPECT_TRUE(shown.ends_with("\u2026")) << shown;
    } else {
      EXPECT_EQ(shown, status);
    }
  }
}

}  // namespace
}  // namespace harborvale::gui
