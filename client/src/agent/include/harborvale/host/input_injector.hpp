#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "harborvale/host/host_error.hpp"
#include "harborvale/platform/input.hpp"

namespace harborvale::host {

// Mouse and keyboard operations on the shared desktop. Positions are pixels of
// the primary screen; buttons 0 left, 1 right, 2 middle; key codes are Windows
// virtual-key codes; each scroll unit is one wheel notch.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual std::expected<void, HostError> move_mouse(std::int32_t x, std::int32_t y) = 0;
  virtual std::expected<void, HostError> mouse_down(std::uint8_t button) = 0;
  virtual std::expected<void, HostError> mouse_up(std::uint8_t button) = 0;
  virtual std::expected<void, HostError> click(std::uint8_t button) = 0;
  virtual std::expected<void, HostError> double_click(std::uint8_t button) = 0;
  virtual std::expected<void, HostError> scroll(std::int32_t delta_x, std::int32_t delta_y) = 0;
  virtual std::expected<void, HostError> key_down(std::uint16_t key_code) = 0;
  virtual std::expected<void, HostError> key_up(std::uint16_t key_code) = 0;
  virtual std::expected<void, HostError> type_text(std::string_view text) = 0;
};

// The injector's own failure, shown inside HostError Input.
struct InputError {
  enum class Kind { SendFailed, UnsupportedButton };
  Kind kind = Kind::SendFailed;
  std::string text;         // SendFailed: which send, e.g. "SendInput(mouse) failed"
  std::uint8_t button = 0;  // UnsupportedButton

  // "input send failed: {}" or "unsupported mouse button: {}".
  std::string display() const;
};

// Builds one SendInput-shaped record per event and hands each to the sink
// alone, in order, stopping at the first refusal (earlier events stay sent).
// Keeps no state of its own; the sink must outlive it.
class WindowsInputInjector final : public InputInjector {
 public:
  explicit WindowsInputInjector(platform::InputSink& sink) : sink_(sink) {}

  std::expected<void, HostError> move_mouse(std::int32_t x, std::int32_t y) override;
  std::expected<void, HostError> mouse_down(std::uint8_t button) override;
  std::expected<void, HostError> mouse_up(std::uint8_t button) override;
  std::expected<void, HostError> click(std::uint8_t button) override;
  std::expected<void, HostError> double_click(std::uint8_t button) override;
  std::expected<void, HostError> scroll(std::int32_t delta_x, std::int32_t delta_y) override;
  std::expected<void, HostError> key_down(std::uint16_t key_code) override;
  std::expected<void, HostError> key_up(std::uint16_t key_code) override;
  std::expected<void, HostError> type_text(std::string_view text) override;

  // The primary screen's size as the sink reads it now.
  platform::ScreenSize screen_size() { return sink_.primary_screen_size(); }

 private:
  std::expected<void, HostError> buttons(std::uint8_t button, int presses);
  std::expected<void, HostError> send(const platform::InputRecord& record, const char* failure);

  platform::InputSink& sink_;
};

}  // namespace harborvale::host
