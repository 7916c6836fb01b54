/*
 * Checks that applying a palette over a style that was already themed in the other mode gives
 * exactly the colours of a fresh style themed once. A mode switch therefore leaves no colour
 * behind, and the rounding and border size stay the same.
 */
#include "theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace harborvale::gui {
namespace {

// Compares exact values with no tolerance, since both styles should get their colours from the
// same palette.
bool same_colour(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

TEST(Theme, SwitchingModesRecoloursEverythingAndKeepsTheShapes) {
  // Runs light then dark, and dark then light.
  for (const bool dark_first : {false, true}) {
    const auto next = Palette::for_mode(!dark_first);
    ImGuiStyle switched;
    apply_theme(switched, Palette::for_mode(dark_first));
    apply_theme(switched, next);
    ImGuiStyle fresh;
    apply_theme(fresh, next);
    // Every style colour slot is compared; the slot name is printed when one differs.
    for (int i = 0; i < ImGuiCol_COUNT; ++i) {
      EXPECT_TRUE(same_colour(switched.Colors[i], fresh.Colors[i])) << ImGui::GetStyleColorName(i);
    }
    EXPECT_TRUE(same_colour(switched.Colors[ImGuiCol_Text], colour_vec(next.text)));
    EXPECT_TRUE(same_colour(switched.Colors[ImGuiCol_Button], colour_vec(next.surface)));
    EXPECT_TRUE(same_colour(switched.Colors[ImGuiCol_ButtonActive], colour_vec(next.accent_soft)));
    EXPECT_EQ(switched.FrameRounding, kWidgetRounding);
    EXPECT_EQ(switched.FrameBorderSize, 1.0f);
  }
}

}  // namespace
}  // namespace harborvale::gui
