/*
 * Builds the update manifest from the settings: the installer address is the base URL, trailing
 * slashes stripped, joined to a fixed file name; the notes pass through unchanged.
 */
#include "harborvale/server_api/update_manifest.hpp"

#include <fmt/format.h>

#include <string_view>

namespace harborvale::server_api {

api::UpdateManifestResponse update_manifest(const UpdateSettings& update) {
  std::string_view base = update.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  api::UpdateManifestResponse manifest;
  manifest.installer_url = fmt::format("{}/Harborvale-Setup.exe", base);
  manifest.notes = update.notes;
  return manifest;
}

}  // namespace harborvale::server_api
