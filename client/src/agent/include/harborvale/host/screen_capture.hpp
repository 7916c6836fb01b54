#pragma once

#include <expected>

#include "harborvale/capture/frame.hpp"
#include "harborvale/capture/screen_capture.hpp"
#include "harborvale/host/host_error.hpp"

namespace harborvale::host {

// Where the agent's pictures come from; a fake stands in for the screen in tests.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Fills `frame` with a picture of the primary screen, reusing its buffer.
  virtual std::expected<void, HostError> capture_screen_frame(capture::RawFrame& frame) = 0;
};

// The primary screen through the capture library; a CaptureError becomes
// HostError Capture with the error's display text.
class ScreenFrameSource final : public FrameSource {
 public:
  std::expected<void, HostError> capture_screen_frame(capture::RawFrame& frame) override;
  std::expected<capture::RawFrame, HostError> capture_screen_frame();

 private:
  capture::ScreenCapturer capturer_;
};

}  // namespace harborvale::host
