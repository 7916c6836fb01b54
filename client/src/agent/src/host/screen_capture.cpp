#include "harborvale/host/screen_capture.hpp"

namespace harborvale::host {

std::expected<void, HostError> ScreenFrameSource::capture_screen_frame(capture::RawFrame& frame) {
  auto captured = capturer_.capture(frame);
  if (!captured) return std::unexpected(HostError{HostError::Kind::Capture, captured.error().display()});
  return {};
}

std::expected<capture::RawFrame, HostError> ScreenFrameSource::capture_screen_frame() {
  capture::RawFrame frame;
  if (auto captured = capture_screen_frame(frame); !captured) {
    return std::unexpected(captured.error());
  }
  return frame;
}

}  // namespace harborvale::host
