/*
 * Checks a file's Authenticode signature with WinVerifyTrust, with no user interface and with
 * revocation checked along the certificate chain. The trust status becomes either success or an
 * error message that names the file.
 */
#include <harborvale/platform/code_signature.hpp>

// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <cstdio>

namespace harborvale::platform {

std::expected<void, std::string> verify_code_signature(const std::filesystem::path& file) {
  const std::wstring path = file.wstring();
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = path.c_str();

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation is checked for the whole chain, with the root left out by the provider flag set
  // below.
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window tells WinVerifyTrust that there is no interactive user.
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The verification keeps state until it is told to close, whatever it found.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  const std::string name = file.string();
  switch (status) {
    case ERROR_SUCCESS:
      return {};
    case TRUST_E_NOSIGNATURE:
      return std::unexpected(name + " is not signed");
    case TRUST_E_EXPLICIT_DISTRUST:
      return std::unexpected("the signature of " + name + " is explicitly distrusted");
    case TRUST_E_SUBJECT_NOT_TRUSTED:
      return std::unexpected("the signature of " + name + " is not trusted");
    case CRYPT_E_SECURITY_SETTINGS:
      return std::unexpected("the signature of " + name + " is refused by the security settings");
    // Any other status is shown as 0x and eight hex digits, eleven bytes with the terminator,
    // which fits the buffer.
    default: {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
      return std::unexpected("the signature of " + name + " does not verify (" + code + ")");
    }
  }
}

}  // namespace harborvale::platform
