#include "harborvale/host/clipboard.hpp"

#include <fmt/format.h>

#include "harborvale/base/text.hpp"

namespace harborvale::host {
namespace {

std::unexpected<HostError> clipboard_failure(const ClipboardError& error) {
  return std::unexpected(HostError{HostError::Kind::Clipboard, error.display()});
}

}  // namespace

std::string ClipboardError::display() const {
  if (kind == Kind::LockPoisoned) return "clipboard lock poisoned";
  return fmt::format("clipboard unavailable: {}", text);
}

HostClipboard::HostClipboard() : facility_(platform::make_clipboard_facility()) {}

HostClipboard::HostClipboard(std::unique_ptr<platform::ClipboardFacility> facility)
    : facility_(std::move(facility)) {}

std::expected<std::optional<protocol::ClipboardText>, HostError> get_clipboard_text(
    HostClipboard& clipboard) {
  std::expected<std::optional<std::string>, std::string> read;
  {
    auto facility = clipboard.facility_.lock();
    if (!facility) return clipboard_failure({ClipboardError::Kind::LockPoisoned, {}});
    read = (**facility)->read_text();
  }
  if (!read) return clipboard_failure({ClipboardError::Kind::Unavailable, read.error()});
  if (!*read || base::is_blank(**read)) return std::nullopt;
  return protocol::ClipboardText{std::move(**read)};
}

std::expected<void, HostError> set_clipboard_text(HostClipboard& clipboard,
                                                  protocol::ClipboardText text) {
  auto facility = clipboard.facility_.lock();
  if (!facility) return clipboard_failure({ClipboardError::Kind::LockPoisoned, {}});
  auto written = (**facility)->write_text(std::move(text.text));
  if (!written) return clipboard_failure({ClipboardError::Kind::Unavailable, written.error()});
  return {};
}

}  // namespace harborvale::host
