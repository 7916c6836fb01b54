/*
 * Starts a program without waiting for it. The path and the UTF-8 arguments are widened and quoted
 * into one command line that the C runtime's parser splits back into the same words.
 * CreateProcessW runs it, and its handles are closed at once. Failures carry the formatted system
 * message.
 */
#include <harborvale/platform/process.hpp>

#include <windows.h>

#include <string>

namespace harborvale::platform {
namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // A failed conversion gives an empty word rather than an error.
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One argument quoted the way the C runtime's command-line parser reads it
// back: backslashes are literal except before a quote.
void append_quoted(std::wstring& line, const std::wstring& word) {
  // A word with no whitespace or quote goes in as it is; an empty word is still written as a pair
  // of quotes, so it stays an argument.
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += word;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote: the word a\"b is
    // written as "a\\\"b", which the parser reads back as a\"b.
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Falls back to system error and the code when no message text is found; the trailing line break
// and spaces of the message are trimmed.
std::string last_error_text() {
  const DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = "system error " + std::to_string(static_cast<unsigned long>(code));
  if (length > 0 && buffer != nullptr) {
    std::wstring wide(buffer, length);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) wide.pop_back();
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
    if (n > 0) {
      text.assign(static_cast<std::size_t>(n), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

}  // namespace

std::expected<void, std::string> start_process(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments) {
  const std::wstring application = program.wstring();
  std::wstring line;
  append_quoted(line, application);
  for (const auto& argument : arguments) {
    line += L' ';
    append_quoted(line, widen(argument));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The command line is passed as a writable buffer because CreateProcessW may change it. The
  // application name is given too, so the path is used as it is and not searched for.
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return std::unexpected(last_error_text());
  }
  // The program runs on by itself; its handles are not needed.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace harborvale::platform
