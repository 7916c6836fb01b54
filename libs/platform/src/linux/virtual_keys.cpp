/*
 * Translates the Windows virtual-key codes carried by the protocol into X11 keysyms. Letters,
 * digits, F1 to F24 and numpad digits are each handled as a run of consecutive codes. For those,
 * the offset from the run's first code is added to the first keysym of the matching X run. Every
 * other key is found by a linear scan of a fixed table, and a code found in neither gives
 * NoSymbol.
 */
#include "linux/virtual_keys.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <utility>

#include "harborvale/protocol/virtual_keys.hpp"

namespace harborvale::platform {
namespace {

namespace vk = protocol::vk;

// Virtual keys outside the letter, digit, function and numpad-digit runs.
constexpr std::pair<std::uint16_t, KeySym> kNamedKeys[] = {
    // editing
    {vk::kBackspace, XK_BackSpace},
    {vk::kTab, XK_Tab},
    {vk::kClear, XK_Clear},
    {vk::kReturn, XK_Return},
    {vk::kEscape, XK_Escape},
    {vk::kSpace, XK_space},
    {vk::kInsert, XK_Insert},
    {vk::kDelete, XK_Delete},
    // navigation
    {vk::kPageUp, XK_Page_Up},
    {vk::kPageDown, XK_Page_Down},
    {vk::kEnd, XK_End},
    {vk::kHome, XK_Home},
    {vk::kLeft, XK_Left},
    {vk::kUp, XK_Up},
    {vk::kRight, XK_Right},
    {vk::kDown, XK_Down},
    // modifiers and locks
    {vk::kShift, XK_Shift_L},
    {vk::kControl, XK_Control_L},
    {vk::kAlt, XK_Alt_L},
    {vk::kLeftShift, XK_Shift_L},
    {vk::kRightShift, XK_Shift_R},
    {vk::kLeftControl, XK_Control_L},
    {vk::kRightControl, XK_Control_R},
    {vk::kLeftAlt, XK_Alt_L},
    {vk::kRightAlt, XK_Alt_R},
    {vk::kLeftSuper, XK_Super_L},
    {vk::kRightSuper, XK_Super_R},
    {vk::kMenu, XK_Menu},
    {vk::kCapsLock, XK_Caps_Lock},
    {vk::kNumLock, XK_Num_Lock},
    {vk::kScrollLock, XK_Scroll_Lock},
    // system
    {vk::kPause, XK_Pause},
    {vk::kPrint, XK_Print},
    {vk::kCancel, XK_Cancel},
    {vk::kHelp, XK_Help},
    {vk::kSleep, XF86XK_Sleep},
    // numpad operators
    {vk::kNumpadMultiply, XK_KP_Multiply},
    {vk::kNumpadAdd, XK_KP_Add},
    {vk::kNumpadSeparator, XK_KP_Separator},
    {vk::kNumpadSubtract, XK_KP_Subtract},
    {vk::kNumpadDecimal, XK_KP_Decimal},
    {vk::kNumpadDivide, XK_KP_Divide},
    // punctuation (US layout positions)
    {vk::kSemicolon, XK_semicolon},
    {vk::kEquals, XK_equal},
    {vk::kComma, XK_comma},
    {vk::kMinus, XK_minus},
    {vk::kPeriod, XK_period},
    {vk::kSlash, XK_slash},
    {vk::kGrave, XK_grave},
    {vk::kLeftBracket, XK_bracketleft},
    {vk::kBackslash, XK_backslash},
    {vk::kRightBracket, XK_bracketright},
    {vk::kApostrophe, XK_apostrophe},
    {vk::kLessThan, XK_less},
    // media
    {vk::kVolumeMute, XF86XK_AudioMute},
    {vk::kVolumeDown, XF86XK_AudioLowerVolume},
    {vk::kVolumeUp, XF86XK_AudioRaiseVolume},
    {vk::kMediaNext, XF86XK_AudioNext},
    {vk::kMediaPlayPause, XF86XK_AudioPlay},
};

}  // namespace

KeySym keysym_for_virtual_key(std::uint16_t key) {
  // Letters always give the lowercase keysym, since nothing here sees the shift state; for example
  // vk::kA + 2 gives XK_a + 2, which is XK_c.
  if (key >= vk::kA && key <= vk::kZ) return XK_a + (key - vk::kA);
  if (key >= vk::k0 && key <= vk::k9) return XK_0 + (key - vk::k0);
  // The X keysyms from F1 onward are consecutive, so vk::kF1 + 11 gives XK_F1 + 11, which is
  // XK_F12.
  if (key >= vk::kF1 && key <= vk::kF24) return XK_F1 + (key - vk::kF1);
  if (key >= vk::kNumpad0 && key <= vk::kNumpad9) return XK_KP_0 + (key - vk::kNumpad0);
  // The scan stops at the first entry whose code matches; the generic and left-hand modifier codes
  // both map to the left keysym.
  for (const auto& [code, keysym] : kNamedKeys) {
    if (code == key) return keysym;
  }
  // Codes outside the four runs and absent from the table end here.
  return NoSymbol;
}

}  // namespace harborvale::platform
