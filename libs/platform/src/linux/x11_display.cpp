#include "linux/x11_display.hpp"

#include <map>
#include <mutex>

namespace harborvale::platform::x11 {
namespace {

// First error code per display while a trap is set on it, and the displays
// whose connection broke. The handlers are process-wide, so errors of displays
// that are not trapped are dropped here instead of ending the process. Never
// destroyed: the clipboard's helper thread may still use a display while the
// process runs its exit handlers.
std::mutex& errors_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<Display*, int>& trapped() {
  static auto* m = new std::map<Display*, int>;
  return *m;
}
std::map<Display*, bool>& lost() {
  static auto* m = new std::map<Display*, bool>;
  return *m;
}

int record_error(Display* display, XErrorEvent* event) {
  std::lock_guard<std::mutex> l(errors_mutex());
  auto it = trapped().find(display);
  if (it != trapped().end() && it->second == 0) it->second = event->error_code;
  return 0;
}

void keep_process_alive(Display* display, void*) {
  // Xlib marks the connection dead and every later request on it returns at
  // once; the owner sees `connection_lost` and reopens.
  std::lock_guard<std::mutex> l(errors_mutex());
  lost()[display] = true;
}

int ignore_io_error(Display*) { return 0; }

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_error);
    // The default handler prints and ends the process when a server goes away.
    XSetIOErrorHandler(ignore_io_error);
  });
}

}  // namespace

void DisplayCloser::operator()(Display* display) const noexcept {
  if (display == nullptr) return;
  XCloseDisplay(display);
  std::lock_guard<std::mutex> l(errors_mutex());
  lost().erase(display);
}

bool connection_lost(Display* display) {
  std::lock_guard<std::mutex> l(errors_mutex());
  auto it = lost().find(display);
  return it != lost().end() && it->second;
}

std::optional<DisplayPtr> open_display() {
  install_handlers();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  XSetIOErrorExitHandler(display, keep_process_alive, nullptr);
  return DisplayPtr(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  XSync(display_, False);
  std::lock_guard<std::mutex> l(errors_mutex());
  trapped()[display_] = 0;
}

ErrorTrap::~ErrorTrap() {
  std::lock_guard<std::mutex> l(errors_mutex());
  trapped().erase(display_);
}

int ErrorTrap::check() {
  XSync(display_, False);
  std::lock_guard<std::mutex> l(errors_mutex());
  return trapped()[display_];
}

}  // namespace harborvale::platform::x11
