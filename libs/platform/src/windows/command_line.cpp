#include <harborvale/platform/command_line.hpp>

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

namespace harborvale::platform {
namespace {

// Unpaired surrogates become U+FFFD: an argument that is not valid Unicode is
// still passed on, visibly damaged, rather than dropped.
std::string to_utf8(const wchar_t* text) {
  const int units = static_cast<int>(std::wcslen(text));
  if (units == 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace harborvale::platform
