#pragma once

// The desktop window on its own Xvfb, seen and driven from outside as a user
// would: xdotool for input, the window's pixels read back over X, and
// ImageMagick's import for screenshots a person looks at.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harborvale/gui/palette.hpp"

// Xlib defines macros (None, Bool, Status) that break headers read after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "harborvale/platform/testing/x11_peek.hpp"
#include "harborvale/platform/testing/xvfb.hpp"
#include "harborvale/test_support/child_process.hpp"

namespace harborvale::desktop_window {

namespace fs = std::filesystem;
using test_support::kPatience;
using test_support::poll_until;
using test_support::run_tool;

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};
inline Rgb rgb(gui::Rgb c) { return {c.r, c.g, c.b}; }
inline bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
// The window's own colours are drawn exactly; blending gives at most this.
inline bool is(Rgb seen, gui::Rgb want) { return near(seen, rgb(want), 3); }

using Point = platform::testing::ScreenPoint;

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;  // exclusive
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// One capture of the window's pixels.
class Capture {
 public:
  explicit Capture(XImage* image) : image_(image) {}
  ~Capture() {
    if (image_ != nullptr) XDestroyImage(image_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool ok() const { return image_ != nullptr; }
  int width() const { return image_->width; }
  int height() const { return image_->height; }
  Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return {-100, -100, -100};
    const unsigned long p = XGetPixel(image_, x, y);
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
  }

 private:
  XImage* image_;
};

// Landmarks of the window's layout, in window pixels (one unit per pixel on
// Xvfb). The rail is 64 wide; its buttons are 40 x 40 under the logo.
inline constexpr int kRailWidth = 64;
inline constexpr Point kHomeButton{32, 94};
inline constexpr Point kSettingsButton{32, 142};
inline constexpr int kSelectionBarX = 5;  // the accent bar left of the selected button

enum class View { Home, Settings, Session, Unknown };

// What the window shows, told from its pixels.
inline View view_of(const Capture& image, const gui::Palette& palette) {
  // The session's header bar spans the top of the central area.
  const Rgb top = image.at(kRailWidth + 300, 5);
  if (is(top, palette.rail)) return View::Session;
  if (!is(top, palette.background)) return View::Unknown;
  if (is(image.at(kSelectionBarX, kHomeButton.y), palette.accent)) return View::Home;
  if (is(image.at(kSelectionBarX, kSettingsButton.y), palette.accent)) return View::Settings;
  return View::Unknown;
}

// "Conectar": the only wide accent-filled area in the central panel.
inline std::optional<Rect> find_connect_button(const Capture& image, const gui::Palette& palette) {
  std::optional<Rect> found;
  for (int y = 0; y < image.height(); ++y) {
    int run_start = -1;
    for (int x = kRailWidth; x <= image.width(); ++x) {
      const bool accent = x < image.width() && is(image.at(x, y), palette.accent);
      if (accent && run_start < 0) run_start = x;
      if (!accent && run_start >= 0) {
        if (x - run_start >= 200) {
          if (!found) found = Rect{run_start, y, x, y + 1};
          found->left = std::min(found->left, run_start);
          found->right = std::max(found->right, x);
          found->bottom = y + 1;
        }
        run_start = -1;
      }
    }
  }
  return found;
}

// The window on its own Xvfb, seen and driven from outside as a user would.
class WindowDriver {
 public:
  explicit WindowDriver(const platform::testing::Xvfb& xvfb) : display_(xvfb.open()), name_(xvfb.name()) {
    // The programs make and drop windows of their own while the test looks
    // through the screen's windows; a window gone meanwhile is skipped (its
    // request fails) instead of ending the test through Xlib's default handler.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~WindowDriver() { XCloseDisplay(display_); }
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  // The top-level window titled "Harborvale", once it is mapped.
  bool find_window() {
    window_ = platform::testing::find_window_titled(display_, "Harborvale");
    return window_ != 0;
  }


  Capture capture() const {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window_, &attributes) == 0) return Capture(nullptr);
    return Capture(XGetImage(display_, window_, 0, 0, static_cast<unsigned>(attributes.width),
                             static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap));
  }

  // Polls the window's pixels until `ready` gives a value.
  template <class Ready>
  auto wait_for(Ready&& ready, std::chrono::milliseconds limit = kPatience) -> decltype(ready(capture())) {
    return poll_until(
        [&]() -> decltype(ready(capture())) {
          const Capture image = capture();
          if (!image.ok()) return {};
          return ready(image);
        },
        limit);
  }

  bool xdotool(std::vector<std::string> args) const { return run_tool("xdotool", std::move(args), {{"DISPLAY", name_}}); }
  bool move(Point at) const {
    return xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(at.x), std::to_string(at.y)});
  }
  bool click(Point at) const {
    return xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(at.x), std::to_string(at.y),
                    "click", "1"});
  }
  bool type(const std::string& text) const { return xdotool({"type", "--delay", "20", text}); }

  // The window as a PNG, taken by ImageMagick's import like any X client would.
  bool screenshot(const fs::path& file) const {
    return run_tool("import", {"-window", std::to_string(window_), file.string()}, {{"DISPLAY", name_}});
  }

  // For a failure message: the window as it is now, saved beside the others.
  std::string evidence(const std::string& name) const {
    const fs::path file = fs::path(HV_SCREENSHOT_DIR) / ("failed-" + name + ".png");
    return screenshot(file) ? "window as it was: " + file.string() : "no screenshot could be taken";
  }

  // What a window manager's close button sends.
  void close() const { platform::testing::request_close(display_, window_); }

  // The smallest size the window asks its window manager for.
  std::optional<Point> minimum_size() const {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display_, window_, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0) {
      return std::nullopt;
    }
    return Point{hints.min_width, hints.min_height};
  }
  // Xvfb has no window manager to hold the window to its hints, so a test
  // sets the size itself.
  bool resize(Point size) const {
    return xdotool({"windowsize", std::to_string(window_), std::to_string(size.x), std::to_string(size.y)});
  }
  bool scroll_down(Point at, int notches) const {
    std::vector<std::string> args{"mousemove", "--window", std::to_string(window_), std::to_string(at.x),
                                  std::to_string(at.y), "click", "--repeat", std::to_string(notches), "5"};
    return xdotool(std::move(args));
  }


 private:
  Display* display_;
  std::string name_;
  ::Window window_ = 0;
};

inline fs::path screenshot_dir() {
  const fs::path dir = fs::path(HV_SCREENSHOT_DIR);
  fs::create_directories(dir);
  return dir;
}


// A fresh node's window on `screen`, its profile in `dir`/appdata; without a
// relay URL the window derives it from the server's.
inline test_support::Environment window_environment(const fs::path& dir, const platform::testing::Xvfb& screen,
                                             const std::string& server_url,
                                             const std::optional<std::string>& relay_url) {
  return {{"APPDATA", (dir / "appdata").string()},
          {"DISPLAY", screen.name()},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          {"HARBORVALE_SERVER_URL", server_url},
          {"HARBORVALE_RELAY_URL", relay_url}};
}


}  // namespace harborvale::desktop_window
