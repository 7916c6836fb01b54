// The injector driving the real X11 sink against a private Xvfb.
#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool) would break gtest's templates.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <memory>

#include "harborvale/host/input_injector.hpp"
#include "harborvale/platform/testing/xvfb.hpp"

namespace harborvale::host {
namespace {

std::pair<int, int> pointer(Display* dpy) {
  Window root, child;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

TEST(X11Input, MoveMousePutsThePointerOnTheScaledPixel) {
  platform::testing::Xvfb xvfb(1920, 1080);
  Display* dpy = xvfb.open();
  auto sink = platform::make_input_sink();
  WindowsInputInjector injector(*sink);
  EXPECT_EQ(injector.screen_size(), (platform::ScreenSize{1920, 1080}));

  struct Case {
    std::int32_t x, y;
    int px, py;
  };
  for (const Case& c : {Case{960, 540, 960, 540}, Case{0, 0, 0, 0}, Case{1919, 1, 1919, 1},
                        Case{1920, 1080, 1919, 1079}, Case{-50, 99999, 0, 1079},
                        Case{333, 777, 333, 777}}) {
    ASSERT_TRUE(injector.move_mouse(c.x, c.y));
    EXPECT_EQ(pointer(dpy), std::make_pair(c.px, c.py)) << c.x << "," << c.y;
  }
  XCloseDisplay(dpy);
}

TEST(X11Input, KeysAndTypedTextReachTheFocusedWindowAsTheirKeysyms) {
  platform::testing::Xvfb xvfb(320, 200);
  Display* dpy = xvfb.open();
  XSetWindowAttributes attributes{};
  attributes.event_mask = KeyPressMask | KeyReleaseMask;
  const Window window = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 320, 200, 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWEventMask,
                                      &attributes);
  XMapWindow(dpy, window);
  XSync(dpy, False);
  XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
  XSync(dpy, False);

  auto sink = platform::make_input_sink();
  WindowsInputInjector injector(*sink);
  ASSERT_TRUE(injector.key_down(0x41));  // VK A
  ASSERT_TRUE(injector.key_up(0x41));
  ASSERT_TRUE(injector.key_down(0x74));  // F5
  ASSERT_TRUE(injector.key_up(0x74));
  ASSERT_TRUE(injector.key_down(0x25));  // left arrow
  ASSERT_TRUE(injector.key_up(0x25));
  ASSERT_TRUE(injector.type_text("Aé\u0436\U0001F600zA\n"));
  XSync(dpy, False);

  const std::vector<KeySym> expected = {XK_a,      XK_a,       XK_F5,      XK_F5,
                                        XK_Left,   XK_Left,    XK_A,       XK_A,
                                        XK_eacute, XK_eacute,  0x1000436,  0x1000436,
                                        0x101F600, 0x101F600,  XK_z,       XK_z,
                                        XK_A,      XK_A,       XK_Return,  XK_Return};
  std::vector<KeySym> got;
  std::vector<int> types;
  while (got.size() < expected.size()) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    if (event.type != KeyPress && event.type != KeyRelease) continue;
    got.push_back(XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(event.xkey.keycode), 0, 0));
    types.push_back(event.type);
  }
  EXPECT_EQ(got, expected);
  for (std::size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(types[i], i % 2 == 0 ? KeyPress : KeyRelease) << i;
  }
  XCloseDisplay(dpy);
}

TEST(X11Input, EventsOnALostServerFailAndTheNextServerIsReached) {
  auto first = std::make_unique<platform::testing::Xvfb>(64, 48);
  auto sink = platform::make_input_sink();
  WindowsInputInjector injector(*sink);
  ASSERT_TRUE(injector.key_down(0x41));
  ASSERT_TRUE(injector.key_up(0x41));

  first.reset();
  for (int attempt = 0; attempt < 2; ++attempt) {  // the loss is noticed, then remembered
    auto lost = injector.key_down(0x41);
    ASSERT_FALSE(lost.has_value()) << attempt;
    EXPECT_EQ(lost.error().display(), "input failed: input send failed: SendInput(key) failed");
  }

  platform::testing::Xvfb second(64, 48);
  EXPECT_TRUE(injector.key_down(0x41));
  EXPECT_TRUE(injector.key_up(0x41));
}

}  // namespace
}  // namespace harborvale::host
