#pragma once

// Shared X11 plumbing for the screen, input and clipboard seams: an owning
// display handle and a trap for protocol errors. Xlib's default error handler
// ends the process, which no remote desktop event may do.

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

namespace harborvale::platform::x11 {

struct DisplayCloser {
  void operator()(Display* display) const noexcept;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display that DISPLAY names, with our error handlers installed.
std::optional<DisplayPtr> open_display();

// True once the connection to the server has broken.
bool connection_lost(Display* display);

// Catches the protocol errors of the requests made while it lives.
// Usage: ErrorTrap trap(display); ...requests...; if (auto code = trap.check()) ...
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to process every request so far; the first error code
  // since the trap was set, or 0.
  int check();

 private:
  Display* display_;
};

}  // namespace harborvale::platform::x11
