#pragma once

// The update manifest that GET /v1/update/manifest/windows-x64 answers.

#include <optional>
#include <string>

#include "harborvale/api/service_bodies.hpp"

namespace harborvale::server_api {

// Where the installer lives, and the notes to show with it.
struct UpdateSettings {
  std::string base_url;
  std::optional<std::string> notes;
};

// The installer under the base URL without its trailing '/'s, and the notes
// as configured.
api::UpdateManifestResponse update_manifest(const UpdateSettings& update);

}  // namespace harborvale::server_api
