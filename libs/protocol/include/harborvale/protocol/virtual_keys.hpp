#pragma once

// The Windows virtual-key codes that key messages carry, whatever system the
// viewer and the host run on. The viewer maps its keys to them and the host
// maps them back to its own; both read the codes from here.

#include <cstdint>

namespace harborvale::protocol::vk {

// editing
inline constexpr std::uint16_t kCancel = 0x03;
inline constexpr std::uint16_t kBackspace = 0x08;
inline constexpr std::uint16_t kTab = 0x09;
inline constexpr std::uint16_t kClear = 0x0C;
inline constexpr std::uint16_t kReturn = 0x0D;
inline constexpr std::uint16_t kEscape = 0x1B;
inline constexpr std::uint16_t kSpace = 0x20;
inline constexpr std::uint16_t kInsert = 0x2D;
inline constexpr std::uint16_t kDelete = 0x2E;

// navigation
inline constexpr std::uint16_t kPageUp = 0x21;
inline constexpr std::uint16_t kPageDown = 0x22;
inline constexpr std::uint16_t kEnd = 0x23;
inline constexpr std::uint16_t kHome = 0x24;
inline constexpr std::uint16_t kLeft = 0x25;
inline constexpr std::uint16_t kUp = 0x26;
inline constexpr std::uint16_t kRight = 0x27;
inline constexpr std::uint16_t kDown = 0x28;

// modifiers and locks; the sided ones follow the plain ones
inline constexpr std::uint16_t kShift = 0x10;
inline constexpr std::uint16_t kControl = 0x11;
inline constexpr std::uint16_t kAlt = 0x12;
inline constexpr std::uint16_t kLeftShift = 0xA0;
inline constexpr std::uint16_t kRightShift = 0xA1;
inline constexpr std::uint16_t kLeftControl = 0xA2;
inline constexpr std::uint16_t kRightControl = 0xA3;
inline constexpr std::uint16_t kLeftAlt = 0xA4;
inline constexpr std::uint16_t kRightAlt = 0xA5;
inline constexpr std::uint16_t kLeftSuper = 0x5B;
inline constexpr std::uint16_t kRightSuper = 0x5C;
inline constexpr std::uint16_t kMenu = 0x5D;
inline constexpr std::uint16_t kCapsLock = 0x14;
inline constexpr std::uint16_t kNumLock = 0x90;
inline constexpr std::uint16_t kScrollLock = 0x91;

// system
inline constexpr std::uint16_t kPause = 0x13;
inline constexpr std::uint16_t kPrint = 0x2C;
inline constexpr std::uint16_t kHelp = 0x2F;
inline constexpr std::uint16_t kSleep = 0x5F;

// runs: letters and digits are their ASCII capitals and digits
inline constexpr std::uint16_t kA = 'A';
inline constexpr std::uint16_t kZ = 'Z';
inline constexpr std::uint16_t k0 = '0';
inline constexpr std::uint16_t k9 = '9';
inline constexpr std::uint16_t kNumpad0 = 0x60;
inline constexpr std::uint16_t kNumpad9 = 0x69;
inline constexpr std::uint16_t kF1 = 0x70;
inline constexpr std::uint16_t kF24 = 0x87;

// numpad operators
inline constexpr std::uint16_t kNumpadMultiply = 0x6A;
inline constexpr std::uint16_t kNumpadAdd = 0x6B;
inline constexpr std::uint16_t kNumpadSeparator = 0x6C;
inline constexpr std::uint16_t kNumpadSubtract = 0x6D;
inline constexpr std::uint16_t kNumpadDecimal = 0x6E;
inline constexpr std::uint16_t kNumpadDivide = 0x6F;

// punctuation, by its place on a US keyboard
inline constexpr std::uint16_t kSemicolon = 0xBA;
inline constexpr std::uint16_t kEquals = 0xBB;
inline constexpr std::uint16_t kComma = 0xBC;
inline constexpr std::uint16_t kMinus = 0xBD;
inline constexpr std::uint16_t kPeriod = 0xBE;
inline constexpr std::uint16_t kSlash = 0xBF;
inline constexpr std::uint16_t kGrave = 0xC0;
inline constexpr std::uint16_t kLeftBracket = 0xDB;
inline constexpr std::uint16_t kBackslash = 0xDC;
inline constexpr std::uint16_t kRightBracket = 0xDD;
inline constexpr std::uint16_t kApostrophe = 0xDE;
inline constexpr std::uint16_t kLessThan = 0xE2;  // the extra key beside left Shift on ISO keyboards

// media
inline constexpr std::uint16_t kVolumeMute = 0xAD;
inline constexpr std::uint16_t kVolumeDown = 0xAE;
inline constexpr std::uint16_t kVolumeUp = 0xAF;
inline constexpr std::uint16_t kMediaNext = 0xB0;
inline constexpr std::uint16_t kMediaPlayPause = 0xB3;

}  // namespace harborvale::protocol::vk
