#pragma once

// Painting a test's Xvfb screen: a background, a quarter of another colour
// that tests change and look for in the viewer's picture, and, when asked, a
// band of coloured cells below it, so that frames weigh what a busy desktop's
// do rather than a flat colour's few KB. Header only: its users link the X
// test helpers themselves.

#include <X11/Xlib.h>

#include <random>

#include "harborvale/test_support/viewer.hpp"

namespace harborvale::test_support {

inline unsigned long pixel_of(Rgb colour) {
  return (static_cast<unsigned long>(colour.red) << 16) | (static_cast<unsigned long>(colour.green) << 8) |
         static_cast<unsigned long>(colour.blue);
}

struct ScreenPaint {
  Rgb background;
  Rgb quarter;                // over the top-left quarter
  int busy_band_height = 0;  // rows of 8x8 cells of random colours, from the middle down
};

inline void paint_screen(Display* display, int width, int height, const ScreenPaint& paint) {
  const Window root = DefaultRootWindow(display);
  XSetWindowBackground(display, root, pixel_of(paint.background));
  XClearWindow(display, root);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetForeground(display, gc, pixel_of(paint.quarter));
  XFillRectangle(display, root, gc, 0, 0, static_cast<unsigned>(width / 2), static_cast<unsigned>(height / 2));
  std::mt19937 random(7);  // the same cells every time: only the quarter changes
  for (int y = height / 2; y < height / 2 + paint.busy_band_height && y < height; y += 8) {
    for (int x = 0; x < width; x += 8) {
      XSetForeground(display, gc, random() & 0xFFFFFF);
      XFillRectangle(display, root, gc, x, y, 8, 8);
    }
  }
  XFreeGC(display, gc);
  XSync(display, False);
}

}  // namespace harborvale::test_support
