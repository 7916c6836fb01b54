/*
 * Seals and opens bytes with the Windows data protection API for the current user, with no extra
 * entropy, no description and no prompt allowed. Both directions copy the system-allocated result
 * into a vector and report failures with the system message for the last error.
 */
#include <harborvale/platform/data_protection.hpp>

#include <windows.h>
#include <dpapi.h>

#include <system_error>

namespace harborvale::platform {
namespace {

std::string last_error_text() { return std::system_category().message(static_cast<int>(GetLastError())); }

// Takes ownership of the LocalAlloc'd output of the data protection calls.
std::vector<std::uint8_t> take_blob(DATA_BLOB& blob) {
  // The bytes are copied before LocalFree, so the vector holds its own copy once the system block
  // is gone.
  std::vector<std::uint8_t> out(blob.pbData, blob.pbData + blob.cbData);
  LocalFree(blob.pbData);
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> protect_for_current_user(std::span<const std::uint8_t> plain) {
  // The cast only fits DATA_BLOB's non-const pointer field.
  DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::unexpected(last_error_text());
  }
  return take_blob(out);
}

std::expected<std::vector<std::uint8_t>, std::string> unprotect_for_current_user(
    std::span<const std::uint8_t> protected_bytes) {
  DATA_BLOB in{static_cast<DWORD>(protected_bytes.size()), const_cast<BYTE*>(protected_bytes.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::unexpected(last_error_text());
  }
  return take_blob(out);
}

}  // namespace harborvale::platform
