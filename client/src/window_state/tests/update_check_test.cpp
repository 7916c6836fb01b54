/*
 * Tests the update check and the installer flow of the window state. is_newer_version is compared
 * against kLocalVersion. check_update is followed by polling that fills update_status and
 * pending_installer_url from a manifest served by FakeHttpServer. install_update downloads into
 * the temp folder, verifies the file and starts it through the InstallerSystem hooks. Each check
 * or install only starts background work, so finish_work must run before the assertions read the
 * state. The tests rely on the server's queued replies being consumed one per request in the order
 * listed.
 */
#include "harborvale/window_state/update_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fake_http_server.hpp"
#include "harborvale/platform/code_signature.hpp"
#include "window_state_fixture.hpp"

namespace harborvale::window_state {
namespace {

using server_calls::testing_support::FakeHttpServer;
using testing::AppTest;

TEST(VersionTest, ComparesNumberByNumberAgainstTheLocalVersion) {
  struct Case {
    std::string_view version;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.0", false}, {"0.1", false},   {"0.0.9", false}, {"0.1.0.0", false}, {"0.1.0-beta", false},
      {"v1.0", false},  {"", false},      {"0..1", false},  {"0.1.1", true},    {"0.2", true},
      {"1", true},      {"0.10.0", true}, {"+1", true},     {"0.1.0.1", true},  {"18446744073709551616", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.version), c.newer) << c.version;
  // Guards the table above, whose expected results all assume the local version is 0.1.0.
  EXPECT_EQ(kLocalVersion, "0.1.0");
}

TEST_F(AppTest, CheckSetsTheStatusAndThePendingInstaller) {
  // One reply per check below, in order: notes present, notes null, the same version, notes
  // missing, an HTTP error, and a version that is a number rather than a string.
  FakeHttpServer server({
      {200, R"({"version":"0.2.0","installer_url":"http://x/Harborvale-Setup.exe","notes":"faster"})"},
      {200, R"({"version":"0.3.0","installer_url":"http://y/Harborvale-Setup.exe","notes":null})"},
      {200, R"({"version":"0.1.0","installer_url":"http://z/Harborvale-Setup.exe","notes":null})"},
      {200, R"({"version":"0.4.0","installer_url":"http://w/Harborvale-Setup.exe"})"},
      {404, "{}"},
      {200, R"({"version":1})"},
  });
  app.api_server_url = server.url();
  check_update(app);
  finish_work();
  // Non-null notes are appended after a colon, and the manifest's installer URL becomes the
  // pending one.
  EXPECT_EQ(app.update_status, "Nova versao 0.2.0 disponivel: faster");
  EXPECT_EQ(app.pending_installer_url, "http://x/Harborvale-Setup.exe");
  check_update(app);
  finish_work();
  // Null notes leave only the version in the status.
  EXPECT_EQ(app.update_status, "Nova versao 0.3.0 disponivel");
  EXPECT_EQ(app.pending_installer_url, "http://y/Harborvale-Setup.exe");
  check_update(app);
  finish_work();
  // An equal version clears the installer left pending by the previous check.
  EXPECT_EQ(app.update_status, "Voce ja esta na versao mais recente");
  EXPECT_EQ(app.pending_installer_url, std::nullopt);
  check_update(app);
  finish_work();
  // A manifest with no notes field is still accepted, since its installer URL is kept.
  EXPECT_TRUE(app.pending_installer_url);
  check_update(app);
  finish_work();
  // A non-200 reply also clears the pending installer.
  EXPECT_EQ(app.update_status, "Falha ao verificar atualizacao: http 404");
  EXPECT_EQ(app.pending_installer_url, std::nullopt);
  check_update(app);
  finish_work();
  EXPECT_TRUE(app.update_status.starts_with("Falha ao verificar atualizacao: invalid response json: "))
      << app.update_status;
  // Only the first request's path is asserted.
  EXPECT_EQ(server.received()[0].target, "/v1/update/manifest/windows-x64");
}

TEST_F(AppTest, OneCheckAtATimeShowingThatItRuns) {
  FakeHttpServer server({{200, R"({"version":"0.1.0","installer_url":"http://z/x.exe","notes":null})"}});
  app.api_server_url = server.url();
  check_update(app);
  // Before any poll runs, the status already shows that a check is under way.
  EXPECT_EQ(app.update_status, "Verificando atualizacao...");
  // The server holds a single reply and receives a single request, so this second call while the
  // first runs sends nothing.
  check_update(app);
  finish_work();
  EXPECT_EQ(app.update_status, "Voce ja esta na versao mais recente");
  EXPECT_EQ(server.received().size(), 1u);
}

// Replaces the InstallerSystem hooks with lambdas that record each call in verified_ and started_.
// The lambdas fail with signature_error_ or start_error_ when those are set, so tests see what
// install_update tried without running anything.
class InstallTest : public AppTest {
 protected:
  InstallTest() {
    // Points the download at the test's own folder, where installer_contents reads it back.
    system_.temp_dir = [this] { return temp_; };
    system_.verify_signature = [this](const std::filesystem::path& file) -> std::expected<void, std::string> {
      verified_.push_back(file);
      if (signature_error_) return std::unexpected(*signature_error_);
      return {};
    };
    system_.start_process = [this](const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) -> std::expected<void, std::string> {
      started_.push_back({program, arguments});
      if (start_error_) return std::unexpected(*start_error_);
      return {};
    };
  }

  std::string installer_contents() const { return test_support::read_file(temp_ / "Harborvale-Setup-update.exe"); }

  // Stands for the system's temporary folder.
  const test_support::TempDir system_temp_;
  // Needs system_temp_ to exist first, which declaration order gives; moving this above it would
  // read an unconstructed TempDir.
  const std::filesystem::path temp_ = system_temp_.path();
  InstallerSystem system_;
  std::optional<std::string> signature_error_;
  std::optional<std::string> start_error_;
  std::vector<std::filesystem::path> verified_;
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> started_;
};

TEST_F(InstallTest, VerifiedInstallerIsStartedSilentlyAndTheButtonStays) {
  // The body holds a NUL byte, so the length 12 is passed to keep the bytes after it.
  FakeHttpServer server({{200, std::string("MZ\0\x90installer", 12)}});
  app.pending_installer_url = server.url() + "/Harborvale-Setup.exe";
  install_update(app, system_);
  finish_work();
  EXPECT_EQ(app.update_status, "Atualizador iniciado. Aguarde a conclusao da instalacao");
  EXPECT_EQ(installer_contents(), std::string("MZ\0\x90installer", 12));
  const auto target = temp_ / "Harborvale-Setup-update.exe";
  // The saved file is verified exactly once before it is started.
  EXPECT_EQ(verified_, std::vector<std::filesystem::path>{target});
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].first, target);
  EXPECT_EQ(started_[0].second, (std::vector<std::string>{"/VERYSILENT", "/NORESTART"}));
  // The pending URL survives a successful start, so the install button stays.
  EXPECT_TRUE(app.pending_installer_url);
  EXPECT_EQ(server.received()[0].target, "/Harborvale-Setup.exe");
}

TEST_F(InstallTest, UnverifiedInstallerIsNeverStarted) {
  FakeHttpServer server({{200, "unsigned"}});
  app.pending_installer_url = server.url() + "/Harborvale-Setup.exe";
  signature_error_ = "not signed";
  install_update(app, system_);
  finish_work();
  EXPECT_EQ(app.update_status, "Arquivo baixado, mas falhou ao iniciar atualizador: not signed");
  EXPECT_TRUE(started_.empty());
  // The refused file stays on disk; it is only kept from being started.
  EXPECT_EQ(installer_contents(), "unsigned");
}

TEST_F(InstallTest, PlatformVerifierRefusesHere) {
  FakeHttpServer server({{200, "unsigned"}});
  app.pending_installer_url = server.url() + "/Harborvale-Setup.exe";
  // Uses the real platform verifier, which refuses on this platform with a fixed message, so the
  // start hook is never reached.
  system_.verify_signature = [](const std::filesystem::path& file) { return platform::verify_code_signature(file); };
  install_update(app, system_);
  finish_work();
  EXPECT_EQ(app.update_status,
            "Arquivo baixado, mas falhou ao iniciar atualizador: code signature verification is not available on "
            "this platform");
  EXPECT_TRUE(started_.empty());
}

TEST_F(InstallTest, StartFailureIsReported) {
  FakeHttpServer server({{200, "bytes"}});
  app.pending_installer_url = server.url() + "/Harborvale-Setup.exe";
  start_error_ = "Permission denied";
  install_update(app, system_);
  finish_work();
  EXPECT_EQ(app.update_status, "Arquivo baixado, mas falhou ao iniciar atualizador: Permission denied");
}

TEST_F(InstallTest, DownloadFailuresKeepThePendingInstaller) {
  // The first install gets a 404 and the second a body that fails to read. The third downloads
  // "fine" but cannot save it.
  FakeHttpServer server({{404, "missing"}, {200, "cut short", 100}, {200, "fine"}});
  const auto url = server.url() + "/Harborvale-Setup.exe";
  app.pending_installer_url = url;
  install_update(app, system_);
  finish_work();
  EXPECT_EQ(app.update_status, "Falha no download da atualizacao: http error while downloading: HTTP status 404");
  install_update(app, system_);
  finish_work();
  EXPECT_TRUE(app.update_status.starts_with("Falha no download da atualizacao: failed to read download body: "))
      << app.update_status;

  // A folder where the file should go cannot be overwritten.
  std::filesystem::create_directories(temp_ / "Harborvale-Setup-update.exe");
  install_update(app, system_);
  finish_work();
  EXPECT_TRUE(app.update_status.starts_with("Falha no download da atualizacao: failed to save update file " +
                                            (temp_ / "Harborvale-Setup-update.exe").string() + ": "))
      << app.update_status;
  // None of the three failures cleared the pending URL, and nothing was verified or started.
  EXPECT_EQ(app.pending_installer_url, url);
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(verified_.empty());

  // A refused connection reports under the same download-failure prefix as an HTTP error.
  app.pending_installer_url = "http://127.0.0.1:" + std::to_string(refusing_port()) + "/x.exe";
  install_update(app, system_);
  finish_work();
  EXPECT_TRUE(app.update_status.starts_with("Falha no download da atualizacao: http error while downloading: "))
      << app.update_status;
}

}  // namespace
}  // namespace harborvale::window_state
