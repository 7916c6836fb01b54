#pragma once

// The palette turned into the toolkit's colours and style.

#include <imgui.h>

#include <cstdint>

#include "harborvale/gui/palette.hpp"

namespace harborvale::gui {

inline constexpr float kWidgetRounding = 8.0f;

inline ImU32 colour(Rgb rgb, std::uint8_t alpha = 255) { return IM_COL32(rgb.r, rgb.g, rgb.b, alpha); }
inline ImVec4 colour_vec(Rgb rgb, float alpha = 1.0f) {
  return ImVec4(rgb.r / 255.0f, rgb.g / 255.0f, rgb.b / 255.0f, alpha);
}
inline constexpr Rgb kWhite{255, 255, 255};

// Sets every colour of `style` from `palette` and the widget shape (rounded
// corners, 1-pixel outlines); the rest of `style` keeps the toolkit's defaults.
void apply_theme(ImGuiStyle& style, const Palette& palette);

}  // namespace harborvale::gui
