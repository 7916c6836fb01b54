#pragma once

// The desktop window "Harborvale": opens it, builds the window's state once it
// is open, and draws frames on the calling thread until the user closes it.

#include <expected>
#include <functional>
#include <string>

#include "harborvale/window_state/window_state.hpp"

namespace harborvale::gui {

struct WindowOptions {
  // Whether to draw in dark colours, asked once a frame. Empty: the desktop's
  // preference, and dark when the desktop states none. Tests fix the answer.
  std::function<bool()> dark_mode;
};

// Runs the window until it is closed. `create_app` is called once, after the
// window has opened. Fails with the windowing or OpenGL error's text when no
// window can be opened (no display, no OpenGL 3).
std::expected<void, std::string> run_window(const std::function<window_state::WindowState()>& create_app,
                                            const WindowOptions& options = {});

}  // namespace harborvale::gui
