#include "harborvale/platform/input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "linux/virtual_keys.hpp"
#include "linux/x11_display.hpp"

namespace harborvale::platform {
namespace {

// A wheel record carries its amount in one event on Windows; X11 needs one
// button press per notch, so a single record is bounded to keep one hostile
// amount from stalling the agent for minutes.
constexpr std::int64_t kMaxWheelNotches = 100;

// XTest events on the default screen of DISPLAY. Keysyms without a keycode
// (most of Unicode, and virtual keys the keyboard lacks) are bound for the
// moment to keycodes that the keyboard leaves unused, taken in turn so that
// characters typed in quick succession keep their own keycode until the
// receiving client has read them.
class X11InputSink final : public InputSink {
 public:
  ScreenSize primary_screen_size() override {
    Display* dpy = display();
    if (dpy == nullptr) return {};
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &attributes) == 0) return {};
    return {attributes.width, attributes.height};
  }

  bool send(const InputRecord& record) override {
    Display* dpy = display();
    if (dpy == nullptr) return false;
    take_mapping_changes(dpy);
    x11::ErrorTrap trap(dpy);
    const bool sent = std::visit([&](const auto& r) { return inject(dpy, r); }, record);
    // Requests on a connection that broke meanwhile are dropped without an error.
    return trap.check() == 0 && sent && !x11::connection_lost(dpy);
  }

 private:
  Display* display() {
    if (display_ && x11::connection_lost(display_.get())) {
      display_.reset();
      spare_keycodes_.clear();
    }
    if (!display_) {
      auto opened = x11::open_display();
      if (!opened) return nullptr;
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      if (XTestQueryExtension(opened->get(), &event_base, &error_base, &major, &minor) == 0) {
        return nullptr;
      }
      display_ = std::move(*opened);
      find_spare_keycodes();
    }
    return display_.get();
  }

  // Every client is told of keyboard mapping changes, ours included; reading
  // them keeps Xlib's keysym lookups current and the event queue empty.
  static void take_mapping_changes(Display* dpy) {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
  }

  bool inject(Display* dpy, const MouseRecord& r) {
    if ((r.flags & kMouseMove) != 0) {
      if ((r.flags & kMouseAbsolute) == 0) return false;  // the injector sends only absolute moves
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &attributes) == 0) return false;
      const int x = scale_from_absolute(r.dx, attributes.width);
      const int y = scale_from_absolute(r.dy, attributes.height);
      if (XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime) == 0) return false;
    }
    struct ButtonFlag {
      std::uint32_t flag;
      unsigned button;
      bool down;
    };
    static constexpr ButtonFlag kButtons[] = {
        {kMouseLeftDown, 1, true},    {kMouseLeftUp, 1, false},  {kMouseRightDown, 3, true},
        {kMouseRightUp, 3, false},    {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
    };
    for (const auto& b : kButtons) {
      if ((r.flags & b.flag) != 0 &&
          XTestFakeButtonEvent(dpy, b.button, b.down ? True : False, CurrentTime) == 0) {
        return false;
      }
    }
    // Windows: positive vertical wheel is away from the user (up), positive
    // horizontal is to the right. X11 buttons 4/5 are up/down, 6/7 left/right.
    if ((r.flags & kMouseWheel) != 0 && !wheel(dpy, r.mouse_data, 4, 5)) return false;
    if ((r.flags & kMouseHWheel) != 0 && !wheel(dpy, r.mouse_data, 7, 6)) return false;
    XFlush(dpy);
    return true;
  }

  static int scale_from_absolute(std::int32_t value, int size) {
    if (size <= 0) return 0;
    const std::int64_t v = std::clamp<std::int64_t>(value, 0, 65535);
    const std::int64_t pixel = (v * size + 32767) / 65535;
    return static_cast<int>(std::min<std::int64_t>(pixel, size - 1));
  }

  static bool wheel(Display* dpy, std::int32_t data, unsigned positive, unsigned negative) {
    const unsigned button = data >= 0 ? positive : negative;
    const std::int64_t notches =
        std::min<std::int64_t>(std::llabs(static_cast<std::int64_t>(data)) / kWheelDelta, kMaxWheelNotches);
    for (std::int64_t i = 0; i < notches; ++i) {
      if (XTestFakeButtonEvent(dpy, button, True, CurrentTime) == 0 ||
          XTestFakeButtonEvent(dpy, button, False, CurrentTime) == 0) {
        return false;
      }
    }
    return true;
  }

  bool inject(Display* dpy, const KeyRecord& r) {
    const bool down = (r.flags & kKeyUp) == 0;
    KeySym keysym = NoSymbol;
    if ((r.flags & kKeyUnicode) != 0) {
      auto code_point = take_code_point(r.scan_code, down);
      if (!code_point) return true;  // half of a surrogate pair, or its key-up
      keysym = unicode_keysym(*code_point);
    } else {
      keysym = keysym_for_virtual_key(r.virtual_key);
      if (keysym == NoSymbol) return false;
    }
    KeyCode keycode = XKeysymToKeycode(dpy, keysym);
    // A typed character must come out as itself whatever the modifiers: a
    // keycode that gives it only with Shift (an upper-case letter) is not used.
    if (keycode != 0 && (r.flags & kKeyUnicode) != 0 &&
        XkbKeycodeToKeysym(dpy, keycode, 0, 0) != keysym) {
      keycode = 0;
    }
    if (keycode == 0) {
      // A symbol bound earlier keeps its keycode, so repeated characters do
      // not remap the keyboard again.
      auto bound = std::find_if(bound_.begin(), bound_.end(),
                                [&](const auto& b) { return b.second == keysym; });
      if (bound != bound_.end()) {
        keycode = bound->first;
      } else if (!down) {
        return true;  // its press was never injected
      } else {
        keycode = bind_spare_keycode(dpy, keysym);
        if (keycode == 0) return false;
      }
    }
    if (XTestFakeKeyEvent(dpy, keycode, down ? True : False, CurrentTime) == 0) return false;
    XFlush(dpy);
    return true;
  }

  // UTF-16 units arrive one record at a time; a high surrogate waits for its
  // low half. Key-ups of a pair act on the low half only.
  std::optional<char32_t> take_code_point(std::uint16_t unit, bool down) {
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (!down) {
      if (high) return std::nullopt;
      if (low) {
        const auto pair = last_pair_;
        last_pair_.reset();
        return pair;
      }
      return unit;
    }
    if (high) {
      pending_high_ = unit;
      return std::nullopt;
    }
    if (low) {
      if (!pending_high_) return std::nullopt;  // a lone low surrogate types nothing
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(*pending_high_) - 0xD800) << 10) +
                          (static_cast<char32_t>(unit) - 0xDC00);
      pending_high_.reset();
      last_pair_ = cp;
      return cp;
    }
    pending_high_.reset();
    return unit;
  }

  static KeySym unicode_keysym(char32_t cp) {
    // Control characters in typed text mean their keys, as they do to a
    // Windows program receiving them as characters.
    switch (cp) {
      case 0x08: return XK_BackSpace;
      case 0x09: return XK_Tab;
      case 0x0A:
      case 0x0D: return XK_Return;
      case 0x1B: return XK_Escape;
      case 0x7F: return XK_Delete;
      default: break;
    }
    // Latin-1 keysyms equal their code points; the rest of Unicode lives at
    // 0x01000000 + code point.
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
    return 0x01000000 | cp;
  }

  void find_spare_keycodes() {
    Display* dpy = display_.get();
    int min_keycode = 0, max_keycode = 0, per_keycode = 0;
    XDisplayKeycodes(dpy, &min_keycode, &max_keycode);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_keycode),
                                      max_keycode - min_keycode + 1, &per_keycode);
    if (map == nullptr) return;
    for (int code = min_keycode; code <= max_keycode; ++code) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_keycode) * per_keycode;
      const bool unused =
          std::all_of(syms, syms + per_keycode, [](KeySym s) { return s == NoSymbol; });
      // A keycode bound by an earlier run of this sink is spare again.
      const bool ours = per_keycode >= 2 && syms[0] >= 0x01000000 && syms[1] == syms[0] &&
                        std::all_of(syms + 2, syms + per_keycode,
                                    [](KeySym s) { return s == NoSymbol; });
      if (unused || ours) {
        spare_keycodes_.push_back(static_cast<KeyCode>(code));
      }
    }
    XFree(map);
    bound_.clear();
    next_spare_ = 0;
  }

  KeyCode bind_spare_keycode(Display* dpy, KeySym keysym) {
    if (spare_keycodes_.empty()) return 0;
    const KeyCode keycode = spare_keycodes_[next_spare_];
    next_spare_ = (next_spare_ + 1) % spare_keycodes_.size();
    KeySym syms[2] = {keysym, keysym};  // the same symbol with and without Shift
    XChangeKeyboardMapping(dpy, keycode, 2, syms, 1);
    XSync(dpy, False);
    std::erase_if(bound_, [&](const auto& b) { return b.first == keycode; });
    bound_.emplace_back(keycode, keysym);
    return keycode;
  }

  x11::DisplayPtr display_;
  std::vector<KeyCode> spare_keycodes_;
  std::size_t next_spare_ = 0;
  std::vector<std::pair<KeyCode, KeySym>> bound_;
  std::optional<std::uint16_t> pending_high_;
  std::optional<char32_t> last_pair_;
};

}  // namespace

std::unique_ptr<InputSink> make_input_sink() { return std::make_unique<X11InputSink>(); }

}  // namespace harborvale::platform
