#include "fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace harborvale::gui {
namespace {

// Characters the window draws outside plain ASCII: the host line's middle
// dot, the rail's house and gear, the favourite stars, and an accented letter
// a typed name may hold.
constexpr ImWchar kSymbols[] = {0x00B7, 0x2302, 0x2699, 0x2605, 0x2606, 0x00E7, 'H'};

TEST(Fonts, EveryFaceAndSizeCarriesTheWindowsSymbols) {
  ImFontAtlas atlas;
  const Fonts fonts(atlas, 1.0f);
  ASSERT_TRUE(atlas.Build());
  for (const auto& spec : font_specs()) {
    ImFont* font = fonts.get(spec.face, spec.size);
    ASSERT_NE(font, nullptr);
    EXPECT_FLOAT_EQ(font->FontSize, spec.size);
    for (const ImWchar c : kSymbols) {
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr)
          << "U+" << std::hex << static_cast<unsigned>(c) << " missing at size " << spec.size;
    }
  }
}

// What a name or a status may hold in Latin-script languages: currency signs,
// Latin Extended-A, -B and Additional letters, punctuation and the ellipsis.
constexpr ImWchar kTextCharacters[] = {0x20AC, 0x00A3, 0x20A4, 0x20B9, 0x20BA, 0x20BD, 0x0152, 0x0131, 0x01B0,
                                       0x1EA1, 0x1EF9, 0x2026, 0x201C, 0x2122, 0x00BF, 0x0219};

TEST(Fonts, TheFontsOfNamesAndStatusesCarryLatinScriptAndCurrencySigns) {
  ImFontAtlas atlas;
  const Fonts fonts(atlas, 1.0f);
  ASSERT_TRUE(atlas.Build());
  int text_fonts = 0;
  for (const auto& spec : font_specs()) {
    if (!spec.any_text) continue;
    ++text_fonts;
    ImFont* font = fonts.get(spec.face, spec.size);
    for (const ImWchar c : kTextCharacters) {
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr)
          << "U+" << std::hex << static_cast<unsigned>(c) << " missing at size " << spec.size;
    }
  }
  // The body (text boxes), the host line, the badge and status lines, the labels.
  EXPECT_EQ(text_fonts, 4);
}

TEST(Fonts, HighDensityScreensGetGlyphsRasterisedAtTheirPixelSize) {
  ImFontAtlas atlas;
  const Fonts fonts(atlas, 2.0f);
  ASSERT_TRUE(atlas.Build());
  ImFont* id_font = fonts.get(Face::MonoBold, 26.0f);
  EXPECT_FLOAT_EQ(id_font->FontSize, 52.0f);
  // Laid out at its logical size.
  EXPECT_FLOAT_EQ(id_font->FontSize * id_font->Scale, 26.0f);
}

TEST(Fonts, TheMonospaceFaceGivesEveryDigitTheSameWidth) {
  ImFontAtlas atlas;
  const Fonts fonts(atlas, 1.0f);
  ASSERT_TRUE(atlas.Build());
  ImFont* mono = fonts.get(Face::MonoBold, 26.0f);
  ImFont* sans = fonts.get(Face::SansBold, kBodySize);
  const float one = mono->CalcTextSizeA(26.0f, FLT_MAX, 0.0f, "111111111").x;
  EXPECT_FLOAT_EQ(one, mono->CalcTextSizeA(26.0f, FLT_MAX, 0.0f, "888888888").x);
  EXPECT_NE(sans->CalcTextSizeA(kBodySize, FLT_MAX, 0.0f, "iiii").x,
            sans->CalcTextSizeA(kBodySize, FLT_MAX, 0.0f, "MMMM").x);
}

}  // namespace
}  // namespace harborvale::gui
