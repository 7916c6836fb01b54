/*
 * Turns one window frame's GLFW input into protocol input messages and sends them through the
 * session. frame_input_messages maps the pointer with pointer_to_picture and to_i32, and filters
 * keys with key_to_virtual_key. It also reads and writes the session's last_pointer, so a pointer
 * still on the same pixel sends no move.
 */
#include "harborvale/viewer/input_mapping.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "harborvale/protocol/virtual_keys.hpp"

namespace harborvale::viewer {
namespace {

namespace vk = protocol::vk;

// Float to signed 32-bit, truncated toward zero, saturating at the ends and
// giving 0 for not-a-number.
std::int32_t to_i32(float value) {
  if (std::isnan(value)) return 0;
  // -2^31 is exactly representable as a float, so values at or below it saturate; everything
  // between it and 2^31 truncates in the final cast.
  if (value <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  // 2^31 is the first float above the largest int32.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<VirtualKey> key_to_virtual_key(const KeyEvent& event) {
  std::uint32_t code = 0;
  switch (event.key) {
    case GLFW_KEY_DOWN: code = vk::kDown; break;
    case GLFW_KEY_LEFT: code = vk::kLeft; break;
    case GLFW_KEY_RIGHT: code = vk::kRight; break;
    case GLFW_KEY_UP: code = vk::kUp; break;
    case GLFW_KEY_ESCAPE: code = vk::kEscape; break;
    case GLFW_KEY_TAB: code = vk::kTab; break;
    case GLFW_KEY_BACKSPACE: code = vk::kBackspace; break;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER:  // the keypad's Enter types no text either
      code = vk::kReturn;
      break;
    case GLFW_KEY_INSERT: code = vk::kInsert; break;
    case GLFW_KEY_DELETE: code = vk::kDelete; break;
    case GLFW_KEY_HOME: code = vk::kHome; break;
    case GLFW_KEY_END: code = vk::kEnd; break;
    case GLFW_KEY_PAGE_UP: code = vk::kPageUp; break;
    case GLFW_KEY_PAGE_DOWN: code = vk::kPageDown; break;
    default:
      // GLFW numbers F1 to F12 consecutively, so F11 gives kF1 + 10. F13 and later give nullopt,
      // like every other unlisted key.
      if (event.key >= GLFW_KEY_F1 && event.key <= GLFW_KEY_F12) {
        code = vk::kF1 + static_cast<std::uint32_t>(event.key - GLFW_KEY_F1);
        break;
      }
      return std::nullopt;
  }
  return VirtualKey{code, event.pressed};
}

std::vector<VirtualKey> collect_key_events(std::span<const KeyEvent> events) {
  std::vector<VirtualKey> keys;
  for (const auto& event : events) {
    if (auto key = key_to_virtual_key(event)) keys.push_back(*key);
  }
  return keys;
}

// The picture is fitted to the area's width when its aspect is at least the area's width-to-height
// ratio, otherwise to the area's height. A 1366x768 picture (aspect 1.779) gives 1000x562.2 in a
// 1000x1000 area and 889.3x500 in a 2000x500 area. A zero area height is divided as 1, which gives
// 0x0.
Vec2 fit_picture(FrameSize picture, Vec2 area) {
  const float aspect = static_cast<float>(picture.width) / static_cast<float>(picture.height);
  if (aspect >= area.x / std::max(area.y, 1.0f)) return {area.x, area.x / aspect};
  return {area.y * aspect, area.y};
}

// The fraction is clamped to 0..1 and then scaled, so the far edge maps to the width or height
// itself, not one less. A zero-sized area divides by 1. A NaN pointer survives the clamp, and
// to_i32 turns it into 0.
PointerPosition pointer_to_picture(Vec2 pointer, const Rect& area, FrameSize frame) {
  const float rel_x = std::clamp((pointer.x - area.min.x) / std::max(area.size.x, 1.0f), 0.0f, 1.0f);
  const float rel_y = std::clamp((pointer.y - area.min.y) / std::max(area.size.y, 1.0f), 0.0f, 1.0f);
  return {to_i32(rel_x * static_cast<float>(frame.width)), to_i32(rel_y * static_cast<float>(frame.height))};
}

// Messages follow a fixed order: move, clicks, scroll, text, keys. Clicks go even when the pointer
// is off the picture; the rest need hovering. A move also needs a pointer and a frame size, and it
// is sent only when the pixel differs from last_pointer, which it then updates.
std::vector<protocol::InputMessage> frame_input_messages(RemoteSession& session, const ViewerInput& input) {
  std::vector<protocol::InputMessage> messages;
  if (input.hovered && input.pointer && session.frame_size) {
    const auto position = pointer_to_picture(*input.pointer, input.area, *session.frame_size);
    if (session.last_pointer != position) {
      session.last_pointer = position;
      messages.emplace_back(protocol::InputMessage::MoveMouse{position.x, position.y});
    }
  }
  if (input.primary_click) messages.emplace_back(protocol::InputMessage::Click{0});
  if (input.secondary_click) messages.emplace_back(protocol::InputMessage::Click{1});
  if (!input.hovered) return messages;

  // Once either axis passes half a notch, both axes are sent truncated. So {0, -2} sends 0 and -2,
  // and 1.9 sends 1.
  if (std::fabs(input.scroll.x) > 0.5f || std::fabs(input.scroll.y) > 0.5f) {
    messages.emplace_back(protocol::InputMessage::Scroll{to_i32(input.scroll.x), to_i32(input.scroll.y)});
  }
  if (!input.text.empty()) messages.emplace_back(protocol::InputMessage::TypeText{input.text});
  for (const auto& key : collect_key_events(input.keys)) {
    if (key.pressed) messages.emplace_back(protocol::InputMessage::KeyDown{key.code});
    else messages.emplace_back(protocol::InputMessage::KeyUp{key.code});
  }
  return messages;
}

void forward_frame_input(RemoteSession& session, const ViewerInput& input) {
  for (auto& message : frame_input_messages(session, input)) send_remote_input(session, std::move(message));
}

}  // namespace harborvale::viewer
