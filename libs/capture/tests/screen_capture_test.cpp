/*
 * Tests that ScreenCapturer turns platform grabber failures into capture errors with fixed display
 * texts, and that a real capture of a virtual X display gives a full-size RGBA frame. The first
 * test injects a stub grabber that always fails, so it can drive each mapping case. The second
 * test uses the default grabber against an Xvfb display, then points DISPLAY at a display number
 * with no server so the next capture fails.
 */
#include <gtest/gtest.h>

#include "harborvale/capture/screen_capture.hpp"
#include "harborvale/platform/screen.hpp"
#include "harborvale/platform/testing/xvfb.hpp"

namespace harborvale::capture {
namespace {

// A grabber that never fills the buffer and returns the stored error on every call, so the
// capturer's mapping can be checked without a display.
class RefusingGrabber final : public platform::ScreenGrabber {
 public:
  explicit RefusingGrabber(platform::ScreenError error) : error_(std::move(error)) {}
  std::expected<void, platform::ScreenError> grab(std::vector<std::uint8_t>&, std::uint32_t&,
                                                  std::uint32_t&) override {
    return std::unexpected(error_);
  }

 private:
  platform::ScreenError error_;
};

TEST(ScreenCapturer, MapsPlatformFailuresToCaptureErrors) {
  using Kind = platform::ScreenError::Kind;
  // Each pair is a platform failure and the display text expected from the capturer. Invalid
  // dimensions become an invalid-frame error whose fixed text drops the "width 0" detail, while
  // any other failure becomes an encode failure that carries the platform detail.
  const std::pair<platform::ScreenError, const char*> cases[] = {
      {{Kind::InvalidDimensions, "width 0"}, "invalid frame: invalid screen dimensions"},
      {{Kind::Failed, "BitBlt failed"}, "encode failed: BitBlt failed"},
      {{Kind::Failed, "XGetImage failed"}, "encode failed: XGetImage failed"},
  };
  for (const auto& [error, text] : cases) {
    ScreenCapturer capturer(std::make_unique<RefusingGrabber>(error));
    RawFrame frame;
    auto captured = capturer.capture(frame);
    ASSERT_FALSE(captured.has_value());
    EXPECT_EQ(captured.error().display(), text);
  }
}

TEST(CapturePrimaryScreen, GivesFullScreenAndWrapsPlatformFailures) {
  platform::testing::Xvfb xvfb(200, 120);
  auto frame = capture_primary_screen();
  ASSERT_TRUE(frame.has_value()) << frame.error().display();
  EXPECT_EQ(frame->width, 200u);
  EXPECT_EQ(frame->height, 120u);
  EXPECT_EQ(frame->rgba.size(), 200u * 120u * 4u);

  ScreenCapturer capturer;
  // Changing DISPLAY after the first capture makes the next open target a display with no server,
  // so capture fails while opening it.
  setenv("DISPLAY", ":65001", 1);
  RawFrame into;
  auto failed = capturer.capture(into);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "encode failed: cannot open X display");
}

}  // namespace
}  // namespace harborvale::capture
