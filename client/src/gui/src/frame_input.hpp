#pragma once

// The keyboard events of one frame, in the order the windowing system
// delivered them. The toolkit keeps only key states and a character queue, so
// the window records the events itself for the remote session.

#include <string>
#include <vector>

#include "harborvale/viewer/input_mapping.hpp"

namespace harborvale::gui {

struct FrameInput {
  std::vector<viewer::KeyEvent> keys;  // presses, auto-repeats and releases
  std::string text;                    // the typed characters, UTF-8, in order
};

// Appends a typed character; code points that are not Unicode scalar values
// (surrogates, beyond U+10FFFF) and control characters are dropped.
void add_typed_character(FrameInput& input, unsigned int code_point);

}  // namespace harborvale::gui
