#include "harborvale/platform/clipboard.hpp"

#include <windows.h>

#include <algorithm>

namespace harborvale::platform {
namespace {

// Another program may hold the clipboard for a moment; try a few times.
constexpr int kOpenAttempts = 10;
constexpr DWORD kOpenRetryMs = 20;

std::string last_error(const char* step) {
  return std::string(step) + " failed (" + std::to_string(GetLastError()) + ")";
}

class OpenClipboardScope {
 public:
  explicit OpenClipboardScope(HWND owner = nullptr) {
    for (int i = 0; i < kOpenAttempts && !open_; ++i) {
      open_ = OpenClipboard(owner) != 0;
      if (!open_) Sleep(kOpenRetryMs);
    }
  }
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
  }
  bool is_open() const { return open_; }

 private:
  bool open_ = false;
};

// A hidden message-only window, made for one write: EmptyClipboard hands the
// clipboard to the window that opened it, and with no window at all the
// clipboard has no owner and SetClipboardData refuses the data. What was set
// stays on the clipboard after the window is gone.
class MessageWindow {
 public:
  MessageWindow()
      : window_(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                nullptr)) {}
  ~MessageWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;
  HWND handle() const { return window_; }

 private:
  HWND window_;
};

std::string to_utf8(const wchar_t* text, std::size_t units) {
  if (units == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0,
                                        nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), out.data(), bytes, nullptr,
                      nullptr);
  return out;
}

std::wstring to_utf16(const std::string& text) {
  if (text.empty()) return {};
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
  return out;
}

class WindowsClipboard final : public ClipboardFacility {
 public:
  std::expected<std::optional<std::string>, std::string> read_text() override {
    OpenClipboardScope scope;
    if (!scope.is_open()) return std::unexpected(last_error("OpenClipboard"));
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) return std::unexpected(last_error("GetClipboardData"));
    const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
    if (text == nullptr) return std::unexpected(last_error("GlobalLock"));
    // The text ends at its terminator or at the end of the block, whichever is first.
    const std::size_t limit = GlobalSize(data) / sizeof(wchar_t);
    std::size_t units = 0;
    while (units < limit && text[units] != L'\0') ++units;
    std::string utf8 = to_utf8(text, units);
    GlobalUnlock(data);
    return utf8;
  }

  std::expected<void, std::string> write_text(std::string text) override {
    const std::wstring wide = to_utf16(text);
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block == nullptr) return std::unexpected(last_error("GlobalAlloc"));
    auto* target = static_cast<wchar_t*>(GlobalLock(block));
    if (target == nullptr) {
      GlobalFree(block);
      return std::unexpected(last_error("GlobalLock"));
    }
    std::copy(wide.begin(), wide.end(), target);
    target[wide.size()] = L'\0';
    GlobalUnlock(block);

    const MessageWindow owner;
    if (owner.handle() == nullptr) {
      GlobalFree(block);
      return std::unexpected(last_error("CreateWindowEx"));
    }
    OpenClipboardScope scope(owner.handle());
    if (!scope.is_open()) {
      GlobalFree(block);
      return std::unexpected(last_error("OpenClipboard"));
    }
    if (!EmptyClipboard()) {
      GlobalFree(block);
      return std::unexpected(last_error("EmptyClipboard"));
    }
    if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
      GlobalFree(block);  // still ours when the clipboard refused it
      return std::unexpected(last_error("SetClipboardData"));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<ClipboardFacility> make_clipboard_facility() {
  return std::make_unique<WindowsClipboard>();
}

}  // namespace harborvale::platform
