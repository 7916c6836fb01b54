#include "harborvale/host/screen_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace harborvale::host {
namespace {

TEST(ScreenFrameSource, WrapsCaptureErrorsInCaptureFailed) {
  setenv("DISPLAY", ":65002", 1);  // nothing listens there
  ScreenFrameSource capture;
  auto frame = capture.capture_screen_frame();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().kind, HostError::Kind::Capture);
  EXPECT_EQ(frame.error().display(), "capture failed: encode failed: cannot open X display");
}

}  // namespace
}  // namespace harborvale::host
