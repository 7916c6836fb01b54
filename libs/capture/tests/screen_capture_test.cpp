#include <gtest/gtest.h>

#include "harborvale/capture/screen_capture.hpp"
#include "harborvale/platform/testing/xvfb.hpp"

namespace harborvale::capture {
namespace {

TEST(CapturePrimaryScreen, GivesFullScreenAndWrapsPlatformFailures) {
  platform::testing::Xvfb xvfb(200, 120);
  auto frame = capture_primary_screen();
  ASSERT_TRUE(frame.has_value()) << frame.error().display();
  EXPECT_EQ(frame->width, 200u);
  EXPECT_EQ(frame->height, 120u);
  EXPECT_EQ(frame->rgba.size(), 200u * 120u * 4u);

  ScreenCapturer capturer;
  setenv("DISPLAY", ":65001", 1);
  RawFrame into;
  auto failed = capturer.capture(into);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "encode failed: cannot open X display");
}

}  // namespace
}  // namespace harborvale::capture
