#pragma once

// The system clipboard's Unicode text (UTF-8 here). Windows: the clipboard API
// with CF_UNICODETEXT. X11: the CLIPBOARD selection; text we write is served by
// one helper thread for the rest of the process, so it stays on the clipboard
// after the handle that wrote it is gone, as it would on Windows.

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace harborvale::platform {

class ClipboardFacility {
 public:
  virtual ~ClipboardFacility() = default;

  // The clipboard's text; nullopt when it holds no text (empty, or only other
  // formats). The error is the facility's own text.
  virtual std::expected<std::optional<std::string>, std::string> read_text() = 0;

  // Replaces the clipboard's content with `text`.
  virtual std::expected<void, std::string> write_text(std::string text) = 0;
};

std::unique_ptr<ClipboardFacility> make_clipboard_facility();

}  // namespace harborvale::platform
