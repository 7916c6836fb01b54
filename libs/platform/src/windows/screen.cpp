/*
 * Captures the primary screen with GDI into a tightly packed RGBA buffer. The screen device
 * context is copied into a compatible bitmap, read back as 32-bit top-down rows and reordered from
 * blue-first. Width and height are written only when the whole capture succeeds.
 */
#include "harborvale/platform/screen.hpp"

#include <windows.h>

namespace harborvale::platform {
namespace {

std::unexpected<ScreenError> failed(const char* text) {
  return std::unexpected(ScreenError{ScreenError::Kind::Failed, text});
}

// The GDI steps, with every object made in a call released on every path.
class GdiScreenGrabber final : public ScreenGrabber {
 public:
  std::expected<void, ScreenError> grab(std::vector<std::uint8_t>& rgba, std::uint32_t& width,
                                        std::uint32_t& height) override {
    // Read afresh so a resolution change shows in the next frame.
    const int w = GetSystemMetrics(SM_CXSCREEN);
    const int h = GetSystemMetrics(SM_CYSCREEN);
    // Zero or negative metrics are reported as their own error kind.
    if (w <= 0 || h <= 0) {
      return std::unexpected(
          ScreenError{ScreenError::Kind::InvalidDimensions, "invalid screen dimensions"});
    }
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return failed("GetDC(screen) returned an invalid device context");
    HDC memory = CreateCompatibleDC(screen);
    if (memory == nullptr) {
      ReleaseDC(nullptr, screen);
      return failed("CreateCompatibleDC failed");
    }
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    if (bitmap == nullptr) {
      DeleteDC(memory);
      ReleaseDC(nullptr, screen);
      return failed("CreateCompatibleBitmap failed");
    }
    HGDIOBJ previous = SelectObject(memory, bitmap);
    // Putting the previous object back before DeleteObject means the bitmap is no longer selected
    // when it is deleted.
    const auto clean_up = [&] {
      SelectObject(memory, previous);
      DeleteObject(bitmap);
      DeleteDC(memory);
      ReleaseDC(nullptr, screen);
    };
    // CAPTUREBLT brings layered windows in; the pointer is not drawn.
    if (!BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY | CAPTUREBLT)) {
      clean_up();
      return failed("BitBlt failed");
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // rows top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // Each pixel is four bytes and 32-bit rows need no padding, so 1920 by 1080 needs 1920 times
    // 1080 times 4 = 8294400 bytes; assign keeps the caller's capacity from frame to frame.
    rgba.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
    const int lines = GetDIBits(memory, bitmap, 0, static_cast<UINT>(h), rgba.data(), &info,
                                DIB_RGB_COLORS);
    // The GDI objects are released before the result is checked, so the failure path below has
    // nothing left to free.
    clean_up();
    // On failure the buffer is emptied so no half-read frame is left.
    if (lines == 0) {
      rgba.clear();
      return failed("GetDIBits returned no scan lines");
    }
    // GDI gives blue, green, red, fourth byte.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    width = static_cast<std::uint32_t>(w);
    height = static_cast<std::uint32_t>(h);
    return {};
  }
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_screen_grabber() {
  return std::make_unique<GdiScreenGrabber>();
}

}  // namespace harborvale::platform
