/*
 * Reads and removes environment variables and finds the user data and temp folders on Windows.
 * Text crosses between UTF-8 and UTF-16 through two strict converters, so invalid input gives no
 * value rather than replacement characters. Environment values are read through the wide API.
 */
#include <harborvale/platform/paths.hpp>

#include <windows.h>

#include <cstdlib>

#include <string>
#include <vector>

namespace harborvale::platform {
namespace {

// Empty input returns an empty string directly, because a zero-length conversion would report
// failure; invalid UTF-8 gives nullopt.
std::optional<std::wstring> widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::optional<std::string> narrow(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;  // unpaired surrogates: not valid Unicode
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

}  // namespace

// When the name is not valid UTF-8, only the C runtime entry is removed.
void remove_environment_variable(std::string_view name) {
  // "NAME=" removes the C runtime's entry; the process block is separate.
  (void)_putenv((std::string(name) + "=").c_str());
  if (const auto wide_name = widen(name)) SetEnvironmentVariableW(wide_name->c_str(), nullptr);
}

std::optional<std::string> environment_text(std::string_view name) {
  const auto wide_name = widen(name);
  if (!wide_name) return std::nullopt;
  SetLastError(ERROR_SUCCESS);
  // With no buffer, the call returns the size needed including the terminator: a value abc gives
  // 4, and the second call then returns 3.
  const DWORD size = GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
  // Zero with any error other than not-found is read as an empty value.
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buffer(size);
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetEnvironmentVariableW(wide_name->c_str(), buffer.data(), size);
  // An empty value gives 0 without an error; a value that grew between the two
  // calls is read as unset rather than cut.
  if (length >= size || (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)) return std::nullopt;
  // Unpaired surrogates in the value make the result nullopt.
  return narrow(std::wstring_view(buffer.data(), length));
}

// The value is widened again for the path, because a path built from a narrow string is read in
// the system code page.
std::optional<std::filesystem::path> user_data_dir() {
  auto appdata = environment_text("APPDATA");
  if (!appdata || appdata->empty()) return std::nullopt;
  // A relative folder would put the profile wherever the program runs.
  std::filesystem::path folder(*widen(*appdata));
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

std::filesystem::path temp_dir() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  // The call returns the length without the terminator, or a larger needed size when the buffer is
  // too small, so anything over MAX_PATH did not fit.
  if (length == 0 || length > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, length));
}

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace harborvale::platform
