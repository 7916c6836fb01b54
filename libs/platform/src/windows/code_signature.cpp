#include <harborvale/platform/code_signature.hpp>

// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <fmt/format.h>

namespace harborvale::platform {

std::expected<void, std::string> verify_code_signature(const std::filesystem::path& file) {
  const std::wstring path = file.wstring();
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = path.c_str();

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The verification keeps state until it is told to close, whatever it found.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  switch (status) {
    case ERROR_SUCCESS:
      return {};
    case TRUST_E_NOSIGNATURE:
      return std::unexpected(fmt::format("{} is not signed", file.string()));
    case TRUST_E_EXPLICIT_DISTRUST:
      return std::unexpected(fmt::format("the signature of {} is explicitly distrusted", file.string()));
    case TRUST_E_SUBJECT_NOT_TRUSTED:
      return std::unexpected(fmt::format("the signature of {} is not trusted", file.string()));
    case CRYPT_E_SECURITY_SETTINGS:
      return std::unexpected(fmt::format("the signature of {} is refused by the security settings", file.string()));
    default:
      return std::unexpected(fmt::format("the signature of {} does not verify (0x{:08x})", file.string(),
                                         static_cast<unsigned long>(status)));
  }
}

}  // namespace harborvale::platform
