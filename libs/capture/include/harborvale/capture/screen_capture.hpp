#pragma once

#include <expected>
#include <memory>

#include "harborvale/capture/frame.hpp"

namespace harborvale::platform {
class ScreenGrabber;
}

namespace harborvale::capture {

// Pictures of the primary screen at full size. Keeps the platform's capture
// resources between calls so a stream of frames reuses them. One thread at a time.
class ScreenCapturer {
 public:
  // The platform's primary screen.
  ScreenCapturer();
  explicit ScreenCapturer(std::unique_ptr<platform::ScreenGrabber> grabber);
  ~ScreenCapturer();
  ScreenCapturer(ScreenCapturer&&) noexcept;
  ScreenCapturer& operator=(ScreenCapturer&&) noexcept;

  // Fills `frame`, reusing its buffer. A screen of width or height 0 gives
  // InvalidFrame "invalid screen dimensions"; a platform failure gives Encode
  // with the platform's text.
  std::expected<void, CaptureError> capture(RawFrame& frame);

 private:
  std::unique_ptr<platform::ScreenGrabber> grabber_;
};

// One picture of the primary screen, through a capturer kept per thread.
std::expected<RawFrame, CaptureError> capture_primary_screen();

}  // namespace harborvale::capture
