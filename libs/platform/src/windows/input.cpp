/*
 * Injects mouse and keyboard records into Windows through SendInput, copying each record's fields
 * and flags unchanged into one INPUT. It also reports the primary screen size from the system
 * metrics.
 */
#include "harborvale/platform/input.hpp"

#include <windows.h>

namespace harborvale::platform {
namespace {

// Each record goes to SendInput alone, time stamp and extra information 0.
class SendInputSink final : public InputSink {
 public:
  ScreenSize primary_screen_size() override {
    return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }

  bool send(const InputRecord& record) override {
    INPUT input{};
    if (const auto* mouse = std::get_if<MouseRecord>(&record)) {
      input.type = INPUT_MOUSE;
      input.mi.dx = mouse->dx;
      input.mi.dy = mouse->dy;
      input.mi.mouseData = static_cast<DWORD>(mouse->mouse_data);
      input.mi.dwFlags = mouse->flags;
      input.mi.time = 0;
      input.mi.dwExtraInfo = 0;
    } else {
      // Any record that is not a mouse record is taken as a key record; std::get throws
      // std::bad_variant_access otherwise.
      const auto& key = std::get<KeyRecord>(record);
      input.type = INPUT_KEYBOARD;
      input.ki.wVk = key.virtual_key;
      input.ki.wScan = key.scan_code;
      input.ki.dwFlags = key.flags;
      input.ki.time = 0;
      input.ki.dwExtraInfo = 0;
    }
    // SendInput returns the number of events it inserted, so anything but 1 is a failure.
    return SendInput(1, &input, sizeof(INPUT)) == 1;
  }
};

}  // namespace

std::unique_ptr<InputSink> make_input_sink() { return std::make_unique<SendInputSink>(); }

}  // namespace harborvale::platform
