#include "harborvale/capture/screen_capture.hpp"

#include "harborvale/platform/screen.hpp"

namespace harborvale::capture {

ScreenCapturer::ScreenCapturer() : grabber_(platform::make_screen_grabber()) {}
ScreenCapturer::ScreenCapturer(std::unique_ptr<platform::ScreenGrabber> grabber)
    : grabber_(std::move(grabber)) {}
ScreenCapturer::~ScreenCapturer() = default;
ScreenCapturer::ScreenCapturer(ScreenCapturer&&) noexcept = default;
ScreenCapturer& ScreenCapturer::operator=(ScreenCapturer&&) noexcept = default;

std::expected<void, CaptureError> ScreenCapturer::capture(RawFrame& frame) {
  auto grabbed = grabber_->grab(frame.rgba, frame.width, frame.height);
  if (grabbed) return {};
  const auto& error = grabbed.error();
  if (error.kind == platform::ScreenError::Kind::InvalidDimensions) {
    return std::unexpected(CaptureError{CaptureError::Kind::InvalidFrame, "invalid screen dimensions"});
  }
  return std::unexpected(CaptureError{CaptureError::Kind::Encode, error.text});
}

std::expected<RawFrame, CaptureError> capture_primary_screen() {
  thread_local ScreenCapturer capturer;
  RawFrame frame;
  if (auto captured = capturer.capture(frame); !captured) return std::unexpected(captured.error());
  return frame;
}

}  // namespace harborvale::capture
