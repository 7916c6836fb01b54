#pragma once

// The window's typefaces: DejaVu Sans, DejaVu Sans Bold and DejaVu Sans Mono
// Bold, carried inside the program and rasterised once per size the window
// draws, so no text is a scaled copy of another size.

#include <imgui.h>

#include <span>

namespace harborvale::gui {

enum class Face { Sans, SansBold, MonoBold };

// Sizes in the window's logical units.
inline constexpr float kBodySize = 14.0f;
inline constexpr float kHeadingSize = 21.0f;

struct FontSpec {
  Face face;
  float size;
  // Draws text the window does not choose (names, statuses, typed text), so
  // it carries what the face has of Latin-script writing (text_glyph_ranges).
  bool any_text = false;
};

// Every face and size the window draws with; the first is the default font.
std::span<const FontSpec> font_specs();

// The characters every font carries: Latin (with the accents a typed name may
// hold) and the symbols the window shows: middle dot, house, stars and gear.
const ImWchar* glyph_ranges();

// Those and what else a name or a status may hold in Latin-script languages:
// Latin Extended Additional, -C and -D, spacing and combining marks, the
// currency signs, letter-like symbols, number forms and the typographic
// ligatures, as far as DejaVu Sans has them (it lacks a few currency signs,
// among them U+20BE and U+20BF, and part of Latin Extended-D; those draw as
// the replacement mark). Only the fonts that draw such text carry them: every
// glyph costs start-up time.
const ImWchar* text_glyph_ranges();

class Fonts {
 public:
  // Adds every font of font_specs() to `atlas`, rasterised at `pixel_scale`
  // pixels per logical unit (the monitor's content scale); the atlas is built
  // by its owner.
  Fonts(ImFontAtlas& atlas, float pixel_scale);

  // The loaded font of exactly this face and size. Asking for one that
  // font_specs() does not list is a programming fault.
  ImFont* get(Face face, float size) const;

 private:
  ImFont* fonts_[32] = {};
};

}  // namespace harborvale::gui
