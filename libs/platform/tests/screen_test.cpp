/*
 * Draws known colour bands in a borderless window on a private Xvfb, grabs the whole screen, and
 * checks its size and pixels, once with the shared-memory extension and once without; another test
 * points DISPLAY at no server and back to see the grabber fail and then recover.
 */
#include "harborvale/platform/screen.hpp"

#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool) would break gtest's templates.
#include <X11/Xlib.h>

#include <array>

#include "harborvale/platform/testing/xvfb.hpp"

namespace harborvale::platform {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// A borderless window at a known place, filled with colour bands; returns once
// the server has drawn it.
void draw_bands(Display* dpy, int x, int y, int band_width, int height,
                const std::vector<Rgb>& bands) {
  XSetWindowAttributes attributes{};
  // Override-redirect keeps any window manager from moving or framing the window, so its pixels
  // land exactly at x, y.
  attributes.override_redirect = True;
  const Window window = XCreateWindow(
      dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(band_width * bands.size()),
      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
      CWOverrideRedirect, &attributes);
  XMapWindow(dpy, window);
  // Waits for the map to reach the server before drawing into the window.
  XSync(dpy, False);
  const GC gc = XCreateGC(dpy, window, 0, nullptr);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const auto& c = bands[i];
    // Packs the band as 0xRRGGBB for the 24-bit screen, e.g. {0x12, 0x34, 0x56} gives 0x123456.
    XSetForeground(dpy, gc, (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b);
    XFillRectangle(dpy, window, gc, static_cast<int>(i) * band_width, 0,
                   static_cast<unsigned>(band_width), static_cast<unsigned>(height));
  }
  XFreeGC(dpy, gc);
  // Returns only after the server has processed the fills, so a grab right after sees them.
  XSync(dpy, False);
}

Rgb pixel_at(const std::vector<std::uint8_t>& rgba, std::uint32_t width, int x, int y) {
  // Four bytes per pixel in rows of width pixels, red first; e.g. x 18, y 20 at width 320 starts
  // at (20 × 320 + 18) × 4 = 25672.
  const std::size_t at = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2]};
}

// With and without the shared-memory extension (then XGetImage does the work).
class ScreenGrabberOnServer : public ::testing::TestWithParam<std::vector<std::string>> {};

INSTANTIATE_TEST_SUITE_P(SharedMemoryOnAndOff, ScreenGrabberOnServer,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-extension", "MIT-SHM"}),
                         [](const auto& info) { return info.param.empty() ? "WithSharedMemory" : "WithoutSharedMemory"; });

TEST_P(ScreenGrabberOnServer, CapturesWindowColoursRedFirstAtScreenSize) {
  testing::Xvfb xvfb(320, 200, GetParam());
  Display* dpy = xvfb.open();
  const std::vector<Rgb> bands = {{0xff, 0, 0}, {0, 0xff, 0}, {0, 0, 0xff}, {0x12, 0x34, 0x56}};
  // Four 8-pixel bands from (10, 20), 6 rows high, so band i spans x 10+8i to 17+8i.
  draw_bands(dpy, 10, 20, 8, 6, bands);

  auto grabber = make_screen_grabber();
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
  // Twice: the second grab reuses the first one's image.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(grabber->grab(rgba, width, height).has_value());
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 200u);
    ASSERT_EQ(rgba.size(), 320u * 200u * 4u);
    for (std::size_t i = 0; i < bands.size(); ++i) {
      // Each band's first and last pixel, offsets (0,0) and (7,5), so an off-by-one at either edge
      // shows.
      for (auto [dx, dy] : std::array<std::pair<int, int>, 2>{{{0, 0}, {7, 5}}}) {
        const Rgb got = pixel_at(rgba, width, 10 + static_cast<int>(i) * 8 + dx, 20 + dy);
        EXPECT_EQ(got.r, bands[i].r) << "band " << i;
        EXPECT_EQ(got.g, bands[i].g) << "band " << i;
        EXPECT_EQ(got.b, bands[i].b) << "band " << i;
      }
    }
  }
  XCloseDisplay(dpy);
}

TEST(ScreenGrabber, ReportsMissingDisplayAndRecovers) {
  testing::Xvfb xvfb(64, 48);
  auto grabber = make_screen_grabber();
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;

  // Above the 200 to 30000 range the Xvfb helper draws from, so no test server listens there.
  setenv("DISPLAY", ":65000", 1);
  auto failed = grabber->grab(rgba, width, height);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ScreenError::Kind::Failed);
  EXPECT_EQ(failed.error().text, "cannot open X display");

  // The same grabber must work again once DISPLAY names a running server.
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  ASSERT_TRUE(grabber->grab(rgba, width, height).has_value());
  EXPECT_EQ(width, 64u);
  EXPECT_EQ(height, 48u);
}

}  // namespace
}  // namespace harborvale::platform
