/*
 * Builds the light and dark palettes from packed 0xRRGGBB values, and lists a palette's fifteen
 * colours in a fixed order.
 */
#include "harborvale/gui/palette.hpp"

namespace harborvale::gui {
namespace {

// Splits 0xRRGGBB into bytes: 0x3457d5 gives red 0x34, green 0x57 and blue 0xd5. Each cast keeps
// only the low eight bits of its shift.
constexpr Rgb hex(std::uint32_t rgb) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb)};
}

}  // namespace

Palette Palette::light() {
  return {hex(0xf6f7fa), hex(0xffffff), hex(0xe2e5ec), hex(0x1b2130), hex(0x5b6472),
          hex(0x8a93a3), hex(0x3457d5), hex(0xebf0fe), hex(0x1e9e6b), hex(0xe7f7f0),
          hex(0x97a0af), hex(0xf6f7fa), hex(0xd8433d), hex(0x171b26), hex(0x9ba5bc)};
}

Palette Palette::dark() {
  return {hex(0x12151c), hex(0x1a1e27), hex(0x2a2f3b), hex(0xe7eaf0), hex(0x9ba3b4),
          hex(0x6b7382), hex(0x6b8cff), hex(0x1e2740), hex(0x35c48a), hex(0x17291f),
          hex(0x8a93a3), hex(0x20242f), hex(0xff6b62), hex(0x0d1016), hex(0x7c8697)};
}

// The order is fixed, with background first and rail_icon last.
std::array<Rgb, 15> Palette::colours() const {
  return {background, surface, border,       text,    secondary_text, muted_text, accent,   accent_soft,
          success,    success_soft, neutral, neutral_soft, danger, rail,       rail_icon};
}

}  // namespace harborvale::gui
