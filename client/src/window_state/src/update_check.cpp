/*
 * Checks for and installs client updates. check_update fetches the server's manifest on
 * app.update_check. poll_update applies the answer: it keeps the installer URL only when the
 * manifest's version is newer. install_update then runs the download, signature check and
 * installer launch on app.installation, and its final text becomes update_status. The system calls
 * go through an InstallerSystem, whose platform() binds them to the real temp folder, signature
 * check and process start.
 */
#include "harborvale/window_state/update_check.hpp"

#include <harborvale/api/service_bodies.hpp>
#include <harborvale/server_calls/server_calls.hpp>

#include <fmt/format.h>

#include "harborvale/base/text.hpp"
#include "harborvale/platform/code_signature.hpp"
#include "harborvale/platform/paths.hpp"
#include "harborvale/platform/process.hpp"

namespace harborvale::window_state {
namespace {

// Splits on dots into numbers: "1.10.0" gives {1, 10, 0}, and "2..1" gives {2, 0, 1} because the
// empty piece counts as 0.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    const auto piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A piece that does not read as a number (empty, "v1", "0-beta") counts as 0.
    numbers.push_back(base::parse_u64(piece).value_or(0));
    if (dot == std::string_view::npos) return numbers;
    start = dot + 1;
  }
}

// The downloaded installer in the temporary folder, or the download failure's text.
std::expected<std::filesystem::path, std::string> download_installer(const std::string& url,
                                                                     const InstallerSystem& system) {
  // The installer always lands at the same name in the temp folder, so a new download replaces the
  // previous one.
  const auto target = system.temp_dir() / kInstallerFileName;
  auto saved = server_calls::download_to_file(url, target);
  if (!saved) {
    // The text names the stage that failed. Request failures fall through to the general HTTP
    // message below.
    switch (saved.error().stage) {
      case server_calls::DownloadError::Stage::Body:
        return std::unexpected(fmt::format("failed to read download body: {}", saved.error().text));
      case server_calls::DownloadError::Stage::Save:
        return std::unexpected(fmt::format("failed to save update file {}: {}", target.string(), saved.error().text));
      case server_calls::DownloadError::Stage::Request:
        break;
    }
    return std::unexpected(fmt::format("http error while downloading: {}", saved.error().text));
  }
  return target;
}

}  // namespace

bool is_newer_version(std::string_view candidate, std::string_view local) {
  auto theirs = version_numbers(candidate);
  auto ours = version_numbers(local);
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0" and is not newer.
  const auto length = std::max(theirs.size(), ours.size());
  theirs.resize(length, 0);
  ours.resize(length, 0);
  // Vectors compare element by element: {1, 10} against {1, 9} is newer, even though "1.10" sorts
  // below "1.9" as text.
  return theirs > ours;
}

void check_update(WindowState& app) {
  // A check already running makes this a no-op; the status text is left alone.
  if (app.update_check.busy()) return;
  app.update_status = kCheckingUpdateText;
  app.update_check.start("update check",
                         [url = fmt::format("{}/v1/update/manifest/windows-x64", app.api_server_url)] {
                           return server_calls::get_json<api::UpdateManifestResponse>(url);
                         });
}

void apply_update_check(WindowState& app, const server_calls::Result<api::UpdateManifestResponse>& manifest) {
  // Any failure clears the pending URL, so install_update does nothing until a later check finds
  // an update.
  if (!manifest) {
    app.pending_installer_url.reset();
    app.update_status = fmt::format("Falha ao verificar atualizacao: {}", manifest.error());
    return;
  }
  if (!is_newer_version(manifest->version)) {
    app.pending_installer_url.reset();
    app.update_status = "Voce ja esta na versao mais recente";
    return;
  }
  // Only a newer version leaves a URL for install_update to use.
  app.pending_installer_url = manifest->installer_url;
  app.update_status = manifest->notes
                          ? fmt::format("Nova versao {} disponivel: {}", manifest->version, *manifest->notes)
                          : fmt::format("Nova versao {} disponivel", manifest->version);
}

InstallerSystem InstallerSystem::platform() {
  return {
      .temp_dir = [] { return platform::temp_dir(); },
      .verify_signature = [](const std::filesystem::path& file) { return platform::verify_code_signature(file); },
      .start_process = [](const std::filesystem::path& program,
                          const std::vector<std::string>& arguments) {
        return platform::start_process(program, arguments);
      },
  };
}

std::string download_and_start_installer(const std::string& url, const InstallerSystem& system) {
  auto installer = download_installer(url, system);
  if (!installer) return fmt::format("Falha no download da atualizacao: {}", installer.error());
  // A downloaded program runs only with a signature the system trusts.
  if (auto verified = system.verify_signature(*installer); !verified) {
    return fmt::format("Arquivo baixado, mas falhou ao iniciar atualizador: {}", verified.error());
  }
  // The installer is started with these two switches; the update text reports whether it launched,
  // not whether the install finished.
  if (auto started = system.start_process(*installer, {"/VERYSILENT", "/NORESTART"}); !started) {
    return fmt::format("Arquivo baixado, mas falhou ao iniciar atualizador: {}", started.error());
  }
  return "Atualizador iniciado. Aguarde a conclusao da instalacao";
}

void install_update(WindowState& app, const InstallerSystem& system) {
  // This needs a URL from a successful check and no installation already running.
  if (!app.pending_installer_url || app.installation.busy()) return;
  app.update_status = kDownloadingUpdateText;
  // The lambda holds its own copy of system and of the URL, so the job does not depend on the
  // caller's objects.
  app.installation.start("installer", [url = *app.pending_installer_url, system] {
    return download_and_start_installer(url, system);
  });
}

void poll_update(WindowState& app) {
  // The check result is applied before the installation result, and each is taken only once.
  if (auto manifest = app.update_check.take()) apply_update_check(app, *manifest);
  if (auto text = app.installation.take()) app.update_status = std::move(*text);
}

}  // namespace harborvale::window_state
