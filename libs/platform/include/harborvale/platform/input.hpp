#pragma once

// Input events in the shape of the Windows INPUT record, on every platform, so
// the records the injector builds are the same everywhere and can be checked by
// a recording sink. Each platform's sink turns one record into one event.

#include <cstdint>
#include <memory>
#include <variant>

#include "harborvale/platform/screen.hpp"

namespace harborvale::platform {

// Mouse record flags (the MOUSEEVENTF_* values).
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// Keyboard record flags (the KEYEVENTF_* values).
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;

// One wheel notch in mouse data.
inline constexpr std::int32_t kWheelDelta = 120;

struct MouseRecord {
  std::int32_t dx = 0;  // 0..65535 across the primary screen when absolute
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;  // signed wheel amount, 120 per notch
  std::uint32_t flags = 0;
  bool operator==(const MouseRecord&) const = default;
};

struct KeyRecord {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan_code = 0;  // a UTF-16 code unit when kKeyUnicode is set
  std::uint32_t flags = 0;
  bool operator==(const KeyRecord&) const = default;
};

using InputRecord = std::variant<MouseRecord, KeyRecord>;

// Delivers input records to the desktop. One thread at a time.
class InputSink {
 public:
  virtual ~InputSink() = default;

  // The primary screen's size as read now; zeros when it cannot be read.
  virtual ScreenSize primary_screen_size() = 0;

  // Injects one record; true only when exactly one event went in.
  virtual bool send(const InputRecord& record) = 0;
};

// Never fails: the platform is reached at the first use and again after a failure.
std::unique_ptr<InputSink> make_input_sink();

}  // namespace harborvale::platform
