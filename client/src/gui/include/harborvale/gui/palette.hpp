#pragma once

// The window's fifteen theme colours, one set for light mode and one for dark.

#include <array>
#include <cstdint>

namespace harborvale::gui {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// All opaque.
struct Palette {
  Rgb background;
  Rgb surface;
  Rgb border;
  Rgb text;
  Rgb secondary_text;
  Rgb muted_text;
  Rgb accent;
  Rgb accent_soft;
  Rgb success;
  Rgb success_soft;
  Rgb neutral;
  Rgb neutral_soft;
  Rgb danger;
  Rgb rail;
  Rgb rail_icon;

  static Palette light();
  static Palette dark();
  // Chosen anew every frame from the toolkit's current mode.
  static Palette for_mode(bool dark_mode) { return dark_mode ? dark() : light(); }

  // The colours in role order (background first, rail icon last).
  std::array<Rgb, 15> colours() const;

  bool operator==(const Palette&) const = default;
};

}  // namespace harborvale::gui
