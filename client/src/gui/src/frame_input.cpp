/*
 * Checks one typed code point and appends its UTF-8 bytes to the frame's text only when it is
 * printable and a Unicode scalar value.
 */
#include "frame_input.hpp"

#include "harborvale/base/text.hpp"

namespace harborvale::gui {

void add_typed_character(FrameInput& input, unsigned int code_point) {
  if (code_point < 0x20 || code_point == 0x7F) return;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return;
  if (code_point > 0x10FFFF) return;
  base::append_utf8(input.text, static_cast<char32_t>(code_point));
}

}  // namespace harborvale::gui
