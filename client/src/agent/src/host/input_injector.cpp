#include "harborvale/host/input_injector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "harborvale/base/text.hpp"

namespace harborvale::host {
namespace {

constexpr const char* kMouseFailed = "SendInput(mouse) failed";
constexpr const char* kKeyFailed = "SendInput(key) failed";
constexpr const char* kUnicodeFailed = "SendInput(unicode) failed";

std::unexpected<HostError> input_failure(const InputError& error) {
  return std::unexpected(HostError{HostError::Kind::Input, error.display()});
}

struct ButtonFlags {
  std::uint32_t down, up;
};

std::expected<ButtonFlags, HostError> flags_for(std::uint8_t button) {
  switch (button) {
    case 0: return ButtonFlags{platform::kMouseLeftDown, platform::kMouseLeftUp};
    case 1: return ButtonFlags{platform::kMouseRightDown, platform::kMouseRightUp};
    case 2: return ButtonFlags{platform::kMouseMiddleDown, platform::kMouseMiddleUp};
    default: return input_failure({InputError::Kind::UnsupportedButton, {}, button});
  }
}

std::int32_t wheel_data(std::int32_t notches) {
  const std::int64_t data = std::int64_t{notches} * platform::kWheelDelta;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      data, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string InputError::display() const {
  if (kind == Kind::UnsupportedButton) return fmt::format("unsupported mouse button: {}", button);
  return fmt::format("input send failed: {}", text);
}

std::expected<void, HostError> WindowsInputInjector::send(const platform::InputRecord& record,
                                                          const char* failure) {
  if (sink_.send(record)) return {};
  return input_failure({InputError::Kind::SendFailed, failure, 0});
}

std::expected<void, HostError> WindowsInputInjector::move_mouse(std::int32_t x, std::int32_t y) {
  const platform::ScreenSize size = sink_.primary_screen_size();
  const std::int64_t w = std::max(size.width, 1);
  const std::int64_t h = std::max(size.height, 1);
  const std::int64_t cx = std::clamp<std::int64_t>(x, 0, w);
  const std::int64_t cy = std::clamp<std::int64_t>(y, 0, h);
  platform::MouseRecord record;
  record.dx = static_cast<std::int32_t>(cx * 65535 / w);
  record.dy = static_cast<std::int32_t>(cy * 65535 / h);
  record.flags = platform::kMouseMove | platform::kMouseAbsolute;
  return send(record, kMouseFailed);
}

std::expected<void, HostError> WindowsInputInjector::buttons(std::uint8_t button, int presses) {
  auto flags = flags_for(button);
  if (!flags) return std::unexpected(flags.error());
  for (int i = 0; i < presses; ++i) {
    for (std::uint32_t flag : {flags->down, flags->up}) {
      if (auto sent = send(platform::MouseRecord{0, 0, 0, flag}, kMouseFailed); !sent) return sent;
    }
  }
  return {};
}

std::expected<void, HostError> WindowsInputInjector::mouse_down(std::uint8_t button) {
  auto flags = flags_for(button);
  if (!flags) return std::unexpected(flags.error());
  return send(platform::MouseRecord{0, 0, 0, flags->down}, kMouseFailed);
}

std::expected<void, HostError> WindowsInputInjector::mouse_up(std::uint8_t button) {
  auto flags = flags_for(button);
  if (!flags) return std::unexpected(flags.error());
  return send(platform::MouseRecord{0, 0, 0, flags->up}, kMouseFailed);
}

std::expected<void, HostError> WindowsInputInjector::click(std::uint8_t button) {
  return buttons(button, 1);
}

std::expected<void, HostError> WindowsInputInjector::double_click(std::uint8_t button) {
  return buttons(button, 2);
}

std::expected<void, HostError> WindowsInputInjector::scroll(std::int32_t delta_x,
                                                            std::int32_t delta_y) {
  if (delta_y != 0) {
    auto sent = send(platform::MouseRecord{0, 0, wheel_data(delta_y), platform::kMouseWheel},
                     kMouseFailed);
    if (!sent) return sent;
  }
  if (delta_x != 0) {
    return send(platform::MouseRecord{0, 0, wheel_data(delta_x), platform::kMouseHWheel},
                kMouseFailed);
  }
  return {};
}

std::expected<void, HostError> WindowsInputInjector::key_down(std::uint16_t key_code) {
  return send(platform::KeyRecord{key_code, 0, 0}, kKeyFailed);
}

std::expected<void, HostError> WindowsInputInjector::key_up(std::uint16_t key_code) {
  return send(platform::KeyRecord{key_code, 0, platform::kKeyUp}, kKeyFailed);
}

std::expected<void, HostError> WindowsInputInjector::type_text(std::string_view text) {
  // Texts reach us as UTF-8 and are typed as UTF-16 units, a pair for each
  // character beyond U+FFFF, high unit first.
  auto type_unit = [&](std::uint16_t unit) -> std::expected<void, HostError> {
    for (std::uint32_t flags : {platform::kKeyUnicode, platform::kKeyUnicode | platform::kKeyUp}) {
      if (auto sent = send(platform::KeyRecord{0, unit, flags}, kUnicodeFailed); !sent) return sent;
    }
    return {};
  };
  while (!text.empty()) {
    auto decoded = base::decode_utf8_char(text);
    // Our texts are checked UTF-8; a stray byte is typed as the replacement character.
    const char32_t cp = decoded ? decoded->code_point : U'\uFFFD';
    text.remove_prefix(decoded ? decoded->length : 1);
    if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      for (auto unit : {static_cast<std::uint16_t>(0xD800 + (v >> 10)),
                        static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF))}) {
        if (auto typed = type_unit(unit); !typed) return typed;
      }
    } else if (auto typed = type_unit(static_cast<std::uint16_t>(cp)); !typed) {
      return typed;
    }
  }
  return {};
}

}  // namespace harborvale::host
