#include "fonts.hpp"

#include <cstddef>

#include "harborvale/base/fault.hpp"

namespace harborvale::gui {
namespace embedded {
extern const unsigned char dejavu_sans[];
extern const std::size_t dejavu_sans_size;
extern const unsigned char dejavu_sans_bold[];
extern const std::size_t dejavu_sans_bold_size;
extern const unsigned char dejavu_sans_mono_bold[];
extern const std::size_t dejavu_sans_mono_bold_size;
}  // namespace embedded

namespace {

constexpr FontSpec kSpecs[] = {
    {Face::Sans, kBodySize, true},    // body text, buttons, text boxes
    {Face::Sans, 10.5f, true},        // host line
    {Face::Sans, 11.0f},              // "Recente" tag
    {Face::Sans, 11.5f, true},        // badge, status lines, session status
    {Face::Sans, 12.0f, true},        // field labels, subtitles, update status
    {Face::Sans, 13.0f},              // waiting-for-video text
    {Face::Sans, 15.0f},              // the logo's letter
    {Face::Sans, 17.0f},              // rail glyphs
    {Face::SansBold, kBodySize},      // "Conectar", "ID {}"
    {Face::SansBold, 11.0f},          // card titles
    {Face::SansBold, kHeadingSize},   // view headings
    {Face::MonoBold, kBodySize},      // IDs in the list rows
    {Face::MonoBold, 26.0f},          // this node's ID
};
static_assert(std::size(kSpecs) <= 32);

struct FaceData {
  const unsigned char* bytes;
  std::size_t size;
};

FaceData face_data(Face face) {
  switch (face) {
    case Face::Sans: return {embedded::dejavu_sans, embedded::dejavu_sans_size};
    case Face::SansBold: return {embedded::dejavu_sans_bold, embedded::dejavu_sans_bold_size};
    case Face::MonoBold: return {embedded::dejavu_sans_mono_bold, embedded::dejavu_sans_mono_bold_size};
  }
  return {embedded::dejavu_sans, embedded::dejavu_sans_size};
}

}  // namespace

std::span<const FontSpec> font_specs() { return kSpecs; }

const ImWchar* glyph_ranges() {
  static const ImWchar ranges[] = {
      0x0020, 0x024F,  // Basic Latin, Latin-1 (with U+00B7), Latin Extended-A and -B
      0x2000, 0x206F,  // general punctuation (dashes, quotes, ellipsis)
      0x2302, 0x2302,  // house
      0x2605, 0x2606,  // black and white star
      0x2699, 0x2699,  // gear
      0,
  };
  return ranges;
}

const ImWchar* text_glyph_ranges() {
  static const ImWchar ranges[] = {
      0x0020, 0x036F,  // Basic Latin to Latin Extended-B, IPA, spacing and combining marks
      0x1E00, 0x1EFF,  // Latin Extended Additional
      0x2000, 0x214F,  // punctuation, super- and subscripts, currency signs, letter-like symbols
      0x2150, 0x218F,  // number forms
      0x2302, 0x2302,  // house
      0x2605, 0x2606,  // black and white star
      0x2699, 0x2699,  // gear
      0x2C60, 0x2C7F,  // Latin Extended-C
      0xA720, 0xA7FF,  // Latin Extended-D
      0xFB00, 0xFB06,  // Latin ligatures
      0xFFFD, 0xFFFD,  // replacement character
      0,
  };
  return ranges;
}

Fonts::Fonts(ImFontAtlas& atlas, float pixel_scale) {
  for (std::size_t i = 0; i < std::size(kSpecs); ++i) {
    const auto data = face_data(kSpecs[i].face);
    ImFontConfig config;
    // The bytes are the program's own; the atlas must not free them.
    config.FontDataOwnedByAtlas = false;
    // At one pixel per unit, glyphs snapped to whole pixels and drawn without
    // oversampling are the sharpest; other scales land between pixels anyway.
    const bool whole_pixels = pixel_scale == 1.0f;
    config.OversampleH = whole_pixels ? 1 : 2;
    config.OversampleV = 1;
    config.PixelSnapH = whole_pixels;
    // The atlas takes a mutable pointer but only reads through it.
    fonts_[i] = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.bytes), static_cast<int>(data.size),
                                           kSpecs[i].size * pixel_scale, &config,
                                           kSpecs[i].any_text ? text_glyph_ranges() : glyph_ranges());
    if (fonts_[i] == nullptr) base::internal_fault("embedded font cannot be read");
    // Layout is in logical units; the glyphs carry pixel_scale times the detail.
    fonts_[i]->Scale = 1.0f / pixel_scale;
  }
}

ImFont* Fonts::get(Face face, float size) const {
  for (std::size_t i = 0; i < std::size(kSpecs); ++i) {
    if (kSpecs[i].face == face && kSpecs[i].size == size) return fonts_[i];
  }
  base::internal_fault("font not loaded");
}

}  // namespace harborvale::gui
