#include "harborvale/platform/colour_scheme.hpp"

#include <windows.h>

namespace harborvale::platform {

std::optional<ColourScheme> desktop_colour_scheme() {
  // The per-user switch of the Settings app: 1 for light apps, 0 for dark.
  DWORD light = 0;
  DWORD size = sizeof(light);
  const LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                  L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return light != 0 ? ColourScheme::Light : ColourScheme::Dark;
}

}  // namespace harborvale::platform
