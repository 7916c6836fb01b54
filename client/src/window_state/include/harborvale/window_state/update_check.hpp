#pragma once

// The update card's check against the server's manifest and the download and
// start of the installer it names.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "harborvale/window_state/window_state.hpp"

namespace harborvale::window_state {

inline constexpr std::string_view kLocalVersion = "0.1.0";
inline constexpr std::string_view kInstallerFileName = "Harborvale-Setup-update.exe";

// True when `candidate` is a newer version than `local`: both split at '.',
// each piece read as an unsigned decimal (0 when it does not read), the
// shorter padded with zeros, compared from the first piece.
bool is_newer_version(std::string_view candidate, std::string_view local = kLocalVersion);

inline constexpr std::string_view kCheckingUpdateText = "Verificando atualizacao...";
inline constexpr std::string_view kDownloadingUpdateText = "Baixando atualizacao...";

// "Verificar atualizacao": fetches the manifest from `api_server_url` beside
// the frame loop (poll_update applies it). Ignored while a check is under way.
void check_update(WindowState& app);

// A check's outcome: sets `update_status` and `pending_installer_url`.
void apply_update_check(WindowState& app, const server_calls::Result<api::UpdateManifestResponse>& manifest);

// What the installation needs of the operating system; the defaults are the
// platform's own, tests put fakes in.
struct InstallerSystem {
  std::function<std::filesystem::path()> temp_dir;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> verify_signature;
  std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::vector<std::string>&)>
      start_process;

  static InstallerSystem platform();
};

// "Baixar e instalar atualizacao": beside the frame loop, downloads
// `pending_installer_url` into the temporary folder and starts it with
// "/VERYSILENT" "/NORESTART" only when its code signature verifies; poll_update
// then sets `update_status`. Keeps the pending URL. Ignored while an
// installation is under way. `system` is copied to the work.
void install_update(WindowState& app, const InstallerSystem& system = InstallerSystem::platform());

// The installation itself, on the calling thread: the update card's final text.
std::string download_and_start_installer(const std::string& url, const InstallerSystem& system);

// The frame's update step: applies a finished check or installation.
void poll_update(WindowState& app);

}  // namespace harborvale::window_state
