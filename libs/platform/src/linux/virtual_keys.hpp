#pragma once

#include <X11/X.h>

#include <cstdint>

namespace harborvale::platform {

// The X11 keysym for a Windows virtual-key code, or NoSymbol for codes the
// table does not know.
KeySym keysym_for_virtual_key(std::uint16_t virtual_key);

}  // namespace harborvale::platform
