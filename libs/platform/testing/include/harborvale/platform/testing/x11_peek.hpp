#pragma once

// What tests read from and send to an X screen from outside, as a user or a
// window manager would: where the pointer is, which window has a title, and
// the close request of a window's close button.

#include <X11/Xlib.h>

#include <string>

namespace harborvale::platform::testing {

struct ScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// The pointer's position on the screen of `display`.
inline ScreenPoint pointer_position(Display* display) {
  ::Window root = 0, child = 0;
  int x = 0, y = 0, window_x = 0, window_y = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &window_x, &window_y, &mask);
  return {x, y};
}

// The first mapped window titled `title` below `parent` (the root window when
// 0), searched depth first; 0 when there is none.
inline ::Window find_window_titled(Display* display, const std::string& title, ::Window parent = 0) {
  if (parent == 0) parent = DefaultRootWindow(display);
  ::Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) != 0 &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
    if (found == 0) found = find_window_titled(display, title, children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// What a window manager's close button sends.
inline void request_close(Display* display, ::Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace harborvale::platform::testing
