#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "harborvale/base/guarded.hpp"
#include "harborvale/host/host_error.hpp"
#include "harborvale/platform/clipboard.hpp"
#include "harborvale/protocol/messages.hpp"

namespace harborvale::host {

// The clipboard wrapper's own failure, shown inside HostError Clipboard.
struct ClipboardError {
  enum class Kind { LockPoisoned, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string text;  // Unavailable: the facility's text

  // "clipboard lock poisoned" or "clipboard unavailable: {}".
  std::string display() const;
};

// One handle on the system clipboard's text, its reads and writes serialised
// by a lock that stays poisoned once a holder failed inside it.
class HostClipboard {
 public:
  // The platform's clipboard.
  HostClipboard();
  explicit HostClipboard(std::unique_ptr<platform::ClipboardFacility> facility);

  // Marks the lock poisoned, as a holder failing inside it would.
  void poison() { facility_.poison(); }

 private:
  friend std::expected<std::optional<protocol::ClipboardText>, HostError> get_clipboard_text(
      HostClipboard& clipboard);
  friend std::expected<void, HostError> set_clipboard_text(HostClipboard& clipboard,
                                                           protocol::ClipboardText text);

  base::Guarded<std::unique_ptr<platform::ClipboardFacility>> facility_;
};

// The clipboard's text; none when it holds no text or only blank text (the text
// itself is returned untrimmed).
std::expected<std::optional<protocol::ClipboardText>, HostError> get_clipboard_text(
    HostClipboard& clipboard);

// Replaces the clipboard with `text`, blank texts included.
std::expected<void, HostError> set_clipboard_text(HostClipboard& clipboard,
                                                  protocol::ClipboardText text);

}  // namespace harborvale::host
