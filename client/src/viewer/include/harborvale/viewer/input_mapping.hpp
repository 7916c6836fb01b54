#pragma once

// Turning the window's mouse and keyboard into input messages for the host.
// The window fills a ViewerInput from its toolkit each frame; the rules that
// decide what is sent live here, so they are tested without a window.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "harborvale/protocol/messages.hpp"
#include "harborvale/viewer/remote_session.hpp"

namespace harborvale::viewer {

struct Vec2 {
  float x = 0;
  float y = 0;
  bool operator==(const Vec2&) const = default;
};

// The picture area the window allocated, in the toolkit's logical units.
struct Rect {
  Vec2 min;   // top-left corner
  Vec2 size;  // width, height
  bool operator==(const Rect&) const = default;
};

// One key event of the frame. `key` is a GLFW key code (GLFW_KEY_*): the
// toolkit's own key names stop short of the function keys, and its GLFW
// backend indexes keys by these codes. `pressed` is true for a press and for
// an auto-repeat, false for a release.
struct KeyEvent {
  int key = 0;
  bool pressed = false;
};

// What the window saw during one frame, as the session view needs it.
struct ViewerInput {
  bool hovered = false;               // the pointer is over the allocated area
  std::optional<Vec2> pointer;        // pointer position, when known
  Rect area;                          // the allocated picture area
  bool primary_click = false;         // released without a drag this frame
  bool secondary_click = false;
  Vec2 scroll;                        // wheel delta this frame, in notches
  std::string text;                   // the frame's typed text (UTF-8), events joined in order
  std::vector<KeyEvent> keys;         // key events, in order
};

// Windows virtual-key code and press state for a key of the forwarded table
// (arrows, Escape, Tab, Backspace, Enter and keypad Enter, Insert, Delete, Home, End, Page up
// and down, F1 to F12); nothing for every other key.
struct VirtualKey {
  std::uint32_t code = 0;
  bool pressed = false;
  bool operator==(const VirtualKey&) const = default;
};
std::optional<VirtualKey> key_to_virtual_key(const KeyEvent& event);

// key_to_virtual_key over the events in order, keeping the mapped ones.
std::vector<VirtualKey> collect_key_events(std::span<const KeyEvent> events);

// The size at which a picture of `picture` pixels is drawn in an area of
// `area` units: as large as fits, keeping the picture's aspect ratio.
Vec2 fit_picture(FrameSize picture, Vec2 area);

// The picture pixel under `pointer` in `area` showing a picture of `frame`
// pixels: 0 to the width (and height) inclusive, truncated toward zero.
PointerPosition pointer_to_picture(Vec2 pointer, const Rect& area, FrameSize frame);

// The messages one frame of input produces, in the order they are sent:
// MoveMouse (only when the picture pixel under the pointer changed), Click 0,
// Click 1, Scroll, TypeText, then the key events. Pointer, scroll, text and
// keys count only while hovered; the pointer also needs a picture. Updates
// `last_pointer`.
std::vector<protocol::InputMessage> frame_input_messages(RemoteSession& session, const ViewerInput& input);

// frame_input_messages, each sent with send_remote_input.
void forward_frame_input(RemoteSession& session, const ViewerInput& input);

}  // namespace harborvale::viewer
