// Test helper run under wine. Commands:
//   desktop                 covers the primary screen with a window painted in
//                           two known colours, with a focused text field; prints
//                           "ready" once shown and "text: <field>" on every change
//   set-clipboard <text>    puts <text> on the clipboard with the clipboard API
//   unprotect <base64>      prints what per-user data protection recovers from
//                           the blob, or fails with exit code 1
// Every line is UTF-8 on standard output, flushed at once.

#include <windows.h>

#include <harborvale/base/base64.hpp>
#include <harborvale/platform/clipboard.hpp>
#include <harborvale/platform/code_signature.hpp>
#include <harborvale/platform/command_line.hpp>
#include <harborvale/platform/data_protection.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The colours and the field's place are the test's expectations too.
constexpr COLORREF kBackground = RGB(30, 60, 220);
constexpr COLORREF kQuarter = RGB(220, 30, 30);
constexpr int kFieldId = 100;

HWND g_field = nullptr;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr, nullptr);
  return out;
}

LRESULT CALLBACK desktop_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT all;
      GetClientRect(window, &all);
      HBRUSH background = CreateSolidBrush(kBackground);
      FillRect(dc, &all, background);
      DeleteObject(background);
      RECT quarter{0, 0, all.right / 2, all.bottom / 2};
      HBRUSH red = CreateSolidBrush(kQuarter);
      FillRect(dc, &quarter, red);
      DeleteObject(red);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == kFieldId && HIWORD(wparam) == EN_CHANGE) {
        const int length = GetWindowTextLengthW(g_field);
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        GetWindowTextW(g_field, text.data(), length + 1);
        text.resize(static_cast<std::size_t>(length));
        say("text: " + to_utf8(text));
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// The field sits in the bottom-right quarter, away from the red corner the
// test samples and from the pixels it samples in the blue.
int run_desktop() {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = desktop_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"HarborvaleTestDesktop";
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  if (RegisterClassW(&window_class) == 0) return 1;
  HWND window = CreateWindowExW(WS_EX_TOPMOST, window_class.lpszClassName, L"desktop", WS_POPUP | WS_VISIBLE, 0, 0,
                                width, height, nullptr, nullptr, window_class.hInstance, nullptr);
  if (window == nullptr) return 1;
  g_field = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, width * 5 / 8,
                            height * 5 / 8, width / 4, 30, window, reinterpret_cast<HMENU>(kFieldId),
                            window_class.hInstance, nullptr);
  if (g_field == nullptr) return 1;
  SetForegroundWindow(window);
  SetFocus(g_field);
  UpdateWindow(window);
  say("ready");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

int set_clipboard(const std::string& text) {
  auto written = harborvale::platform::make_clipboard_facility()->write_text(text);
  if (!written) {
    say("error: " + written.error());
    return 1;
  }
  say("set");
  return 0;
}

int unprotect(const std::string& base64) {
  using harborvale::base::Base64Form;
  const auto blob = harborvale::base::base64_decode(base64, Base64Form::Padded);
  if (!blob) {
    say("error: not Base64");
    return 1;
  }
  const auto plain = harborvale::platform::unprotect_for_current_user(*blob);
  if (!plain) {
    say("error: " + plain.error());
    return 1;
  }
  say("plain: " + std::string(plain->begin(), plain->end()));
  return 0;
}

// The system's trust check of `file`, as the client asks it before starting a
// downloaded installer.
int verify(const std::string& file) {
  const auto verified = harborvale::platform::verify_code_signature(std::filesystem::path(std::u8string(file.begin(), file.end())));
  if (!verified) {
    say("refused: " + verified.error());
    return 1;
  }
  say("trusted");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = harborvale::platform::command_line_arguments(argc, argv);
  if (args.size() == 2 && args[1] == "desktop") return run_desktop();
  if (args.size() == 3 && args[1] == "set-clipboard") return set_clipboard(args[2]);
  if (args.size() == 3 && args[1] == "unprotect") return unprotect(args[2]);
  if (args.size() == 3 && args[1] == "verify") return verify(args[2]);
  say("usage: hv_wine_helper desktop | set-clipboard <text> | unprotect <base64> | verify <file>");
  return 2;
}
