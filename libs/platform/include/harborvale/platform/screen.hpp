#pragma once

// The primary screen: its size and a full-size picture of it. One declaration,
// one implementation per platform (X11 default screen of DISPLAY here, GDI on
// Windows); callers never see which.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace harborvale::platform {

struct ScreenSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};

struct ScreenError {
  enum class Kind {
    InvalidDimensions,  // the screen reported a width or height of 0 or less
    Failed,             // the platform refused a step; `text` names it
  };
  Kind kind = Kind::Failed;
  std::string text;
};

// Takes pictures of the primary screen. Keeps its platform resources (display
// connection, shared-memory segment) between grabs so a steady stream of frames
// costs no fresh memory; reopens them after a failure. One thread at a time.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;

  // Captures the whole primary screen at its current size into `rgba`
  // (resized to width x height x 4, red, green, blue, fourth byte; rows from the
  // top). On failure `rgba`, `width` and `height` hold nothing meaningful.
  virtual std::expected<void, ScreenError> grab(std::vector<std::uint8_t>& rgba,
                                                std::uint32_t& width,
                                                std::uint32_t& height) = 0;
};

// Never fails: the platform is reached at the first grab.
std::unique_ptr<ScreenGrabber> make_screen_grabber();

}  // namespace harborvale::platform
