#pragma once

// What every drawing function of one frame shares: the palette of the frame,
// the fonts, and the few widget shapes the cards are made of. Sizes are the
// window's logical units.

#include <imgui.h>

#include <string>
#include <string_view>

#include "fonts.hpp"
#include "harborvale/gui/palette.hpp"
#include "theme.hpp"

namespace harborvale::gui {

inline constexpr float kCardRounding = 12.0f;
inline constexpr float kCardMargin = 18.0f;

class Ui {
 public:
  Ui(const Palette& palette, const Fonts& fonts) : palette_(palette), fonts_(fonts) {}

  const Palette& palette() const { return palette_; }
  ImFont* font(Face face, float size) const { return fonts_.get(face, size); }

  // Extra vertical space on top of the toolkit's item spacing.
  static void space(float height);

  void text(std::string_view text, float size, Rgb colour, Face face = Face::Sans) const;
  // The same on one line no wider than `max_width`, ending in "…" when cut.
  void text_fitted(std::string_view text, float size, Rgb colour, float max_width,
                   Face face = Face::Sans) const;
  // `text` as it fits in `max_width` at this face and size (text_fit.hpp).
  // Whatever draws a shortened text calls whole_text_on_hover right after
  // the item that shows it.
  std::string fit(std::string_view text, float max_width, Face face, float size) const;
  // When `shown` is a shortened `whole` and the last item is under the
  // pointer: the whole text in a tooltip, wrapped to the window's width.
  static void whole_text_on_hover(std::string_view whole, std::string_view shown);
  // A card's title: size 11, bold, muted, then 10 units of space.
  void card_title(std::string_view title) const;
  // A field label: size 12 in secondary text colour.
  void label(std::string_view text) const;

  // A button in the theme's shapes; true when clicked.
  bool button(const char* label, ImVec2 size = ImVec2(0, 0)) const;
  // A button with its own fill and text colour (the same outline).
  bool filled_button(const char* label, Rgb fill, Rgb text, ImVec2 size = ImVec2(0, 0),
                     Face face = Face::Sans) const;
  // The width a button of this label takes.
  static float button_width(const char* label);

  // A one-line text box bound to `value`, `width` wide.
  bool text_box(const char* id, std::string& value, float width, bool masked = false) const;

  // A label that can be selected: accent with white text while selected.
  bool selectable_label(const char* label, bool selected) const;

  // A horizontal line across `width`, taking `spacing` units of height.
  void separator(float width, float spacing) const;

  // Outlines the last item in accent while it is held down.
  void outline_if_active() const;

 private:
  const Palette& palette_;
  const Fonts& fonts_;
};

// A framed group: surface fill, 1-pixel border outline, radius 12, inner
// margin 18. Drawn from construction to destruction; `width` is the outer width.
class Card {
 public:
  Card(const Ui& ui, float width);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  float inner_width() const { return width_ - 2 * kCardMargin; }

 private:
  const Ui& ui_;
  float width_;
  ImVec2 start_;
  ImDrawListSplitter splitter_;
};

}  // namespace harborvale::gui
