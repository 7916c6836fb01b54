// The Windows client, cross-built with mingw-w64, run under wine on a private
// Xvfb: its command line, its profile sealed with the system's data
// protection, and its daemon serving a viewer on the Linux side through the
// real server and relay. Windows helper programs paint the wine desktop, hold
// a text field and set the clipboard.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "harborvale/base/base64.hpp"
#include "harborvale/protocol/messages.hpp"
#include "harborvale/test_support/child_process.hpp"
#include "harborvale/test_support/system_under_test.hpp"
#include "harborvale/test_support/viewer.hpp"
#include "harborvale/test_support/x11_pointer.hpp"
#include "harborvale/transport/websocket_transport.hpp"
#include "wine.hpp"

// Xlib defines macros (None, Bool, Status) that break headers read after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "harborvale/platform/testing/x11_peek.hpp"
#include "harborvale/platform/testing/xvfb.hpp"

namespace harborvale::wine_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;
constexpr std::uint32_t kLongestFrameSide = 1366;

// What the helper's desktop window paints: the whole screen blue, its
// top-left quarter red.
constexpr Rgb kBackground{30, 60, 220};
constexpr Rgb kQuarter{220, 30, 30};

fs::path windows_build_dir() {
  if (const char* dir = std::getenv("HARBORVALE_WINDOWS_BUILD_DIR"); dir != nullptr && *dir != '\0') return dir;
  return HV_WINDOWS_BUILD_DIR;
}

// Windows console programs write text with CR LF line ends.
std::string unix_lines(std::string text) {
  std::erase(text, '\r');
  return text;
}

using Pointer = platform::testing::ScreenPoint;

// One Xvfb and one booted wine prefix for the whole program: the boot is the
// slow part. Where wine cannot run they are skipped, saying why; without the
// Windows build too, unless HARBORVALE_REQUIRE_WINDOWS_BUILD is set (CI).
class WineClient : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path build = windows_build_dir();
    const auto wine = find_wine();
    if (!fs::exists(build / "client.exe") || !fs::exists(build / "hv_wine_helper.exe")) {
      skip_reason_ = fmt::format("no Windows build in {} (run `make windows`)", build.string());
      build_missing_ = true;
      return;
    }
    if (!wine) {
      skip_reason_ = "wine is not installed";
      return;
    }
    xvfb_ = std::make_unique<platform::testing::Xvfb>(kScreenWidth, kScreenHeight);
    display_ = xvfb_->open();
    dir_ = std::make_unique<TempDir>();
    try {
      prefix_ = std::make_unique<WinePrefix>(*wine, dir_->path(), xvfb_->name());
    } catch (const std::exception& e) {
      skip_reason_ = fmt::format("wine cannot run here: {}", e.what());
      return;
    }
    std::printf("wine prefix booted in %lld ms\n", static_cast<long long>(prefix_->boot_time().count()));
  }

  static void TearDownTestSuite() {
    prefix_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
    dir_.reset();
    xvfb_.reset();
  }

  void SetUp() override {
    if (!skip_reason_.empty()) {
      if (build_missing_ && std::getenv("HARBORVALE_REQUIRE_WINDOWS_BUILD") != nullptr) FAIL() << skip_reason_;
      GTEST_SKIP() << skip_reason_;
    }
  }

  static fs::path client_exe() { return windows_build_dir() / "client.exe"; }
  static fs::path helper_exe() { return windows_build_dir() / "hv_wine_helper.exe"; }

  // Wine sets APPDATA (and COMPUTERNAME) for its programs itself, so the
  // profile lives in the prefix's user folder; each test starts without one.
  static fs::path fresh_profile() {
    const fs::path folder = prefix_->appdata() / "Harborvale";
    fs::remove_all(folder);
    return folder / "node-profile.json";
  }

  // Runs client.exe to its end.
  static std::unique_ptr<Child> run_client(const std::vector<std::string>& args,
                                           const test_support::Environment& env, const std::string& tag) {
    auto child = prefix_->start(client_exe(), args, env, tag);
    (void)child->wait_exit();
    return child;
  }

  // The helper's "plain: <text>" for a sealed blob, or its error line.
  static std::string unseal(const std::string& base64, const std::string& tag) {
    auto helper = prefix_->start(helper_exe(), {"unprotect", base64}, {}, tag);
    (void)helper->wait_exit();
    std::string out = unix_lines(helper->out());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  static inline std::string skip_reason_;
  static inline bool build_missing_ = false;
  static inline std::unique_ptr<platform::testing::Xvfb> xvfb_;
  static inline Display* display_ = nullptr;
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<WinePrefix> prefix_;
};

TEST_F(WineClient, HelpMatchesTheLinuxBuildAndABadCommandExitsOne) {
  Child linux_help(HV_CLIENT_BINARY, {"help"}, {}, dir_->path(), "linux-help");
  ASSERT_EQ(linux_help.wait_exit(), 0);
  ASSERT_FALSE(linux_help.out().empty());

  const auto help = run_client({"help"}, {}, "help");
  EXPECT_EQ(help->wait_exit(), 0) << help->describe();
  EXPECT_EQ(unix_lines(help->out()), linux_help.out());

  const auto bad = run_client({"no-such-command"}, {}, "bad");
  EXPECT_EQ(bad->wait_exit(), 1) << bad->describe();
  EXPECT_EQ(unix_lines(bad->err()), "client failed: unknown command: no-such-command\n");
  EXPECT_EQ(unix_lines(bad->out()), linux_help.out());
}

// Arguments come from the wide command line, so text outside the ANSI code
// page reaches the profile intact.
TEST_F(WineClient, ArgumentsOutsideTheCodePageReachTheProfile) {
  (void)fresh_profile();
  const test_support::Environment env;
  const std::string name = "Zoë ✓ 名前";
  const auto set = run_client({"set-display-name", name}, env, "set-name");
  ASSERT_EQ(set->wait_exit(), 0) << set->describe();
  const auto id = run_client({"id"}, env, "id");
  ASSERT_EQ(id->wait_exit(), 0) << id->describe();
  EXPECT_NE(unix_lines(id->out()).find("Nome: " + name + "\n"), std::string::npos) << id->out();
}

TEST_F(WineClient, ProfilePasswordIsSealedWithDataProtectionAndATamperedBlobIsNotUnsealed) {
  const fs::path file = fresh_profile();
  const test_support::Environment env;
  const std::string password = "s3cret ✓";
  const auto set = run_client({"set-password", password}, env, "set-password");
  ASSERT_EQ(set->wait_exit(), 0) << set->describe();
  ASSERT_TRUE(fs::exists(file)) << set->describe();

  const auto stored = [&] {
    const auto profile = nlohmann::json::parse(read_file(file));
    return profile.at("password").get<std::string>();
  };
  const std::string sealed = stored();
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_EQ(unseal(sealed, "unseal"), "plain: " + password);

  // A load and save by the client unseals and seals again: the same password.
  const auto rename = run_client({"set-display-name", "node"}, env, "rename");
  ASSERT_EQ(rename->wait_exit(), 0) << rename->describe();
  EXPECT_EQ(unseal(stored(), "unseal-again"), "plain: " + password);

  // One changed byte in the encrypted part (the blob ends with the cipher
  // text, its signature's length and a 20-byte signature): it no longer
  // unseals, and the client then takes the stored text itself as the password.
  auto blob = base::base64_decode(stored(), base::Base64Form::Padded);
  ASSERT_TRUE(blob);
  ASSERT_GT(blob->size(), 40u);
  (*blob)[blob->size() - 30] ^= 0x01;
  const std::string tampered = base::base64_encode(*blob, base::Base64Form::Padded);
  auto profile = nlohmann::json::parse(read_file(file));
  profile["password"] = tampered;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << profile.dump(2);
  EXPECT_TRUE(unseal(tampered, "unseal-tampered").starts_with("error: "));

  const auto reload = run_client({"set-display-name", "node"}, env, "reload");
  ASSERT_EQ(reload->wait_exit(), 0) << reload->describe();
  EXPECT_EQ(unseal(stored(), "unseal-reloaded"), "plain: " + tampered);
}

TEST_F(WineClient, DaemonServesALinuxViewerTheWineDesktop) {
  auto desktop = prefix_->start(helper_exe(), {"desktop"}, {}, "desktop");
  ASSERT_TRUE(desktop->wait_for_line("ready")) << desktop->describe();

  ServerUnderTest server(HV_SERVER_BINARY, dir_->path());
  ASSERT_TRUE(server.start()) << server.child().describe();
  const std::string relay_url = server.relay_url();

  // Wine gives its programs its own COMPUTERNAME, so the name is not checked.
  (void)fresh_profile();
  auto daemon = prefix_->start(client_exe(), {"daemon"},
                               {{"HARBORVALE_SERVER_URL", server.url()}, {"HARBORVALE_RELAY_URL", relay_url}},
                               "daemon");
  const auto id = wait_for_remote_id(*daemon);
  ASSERT_TRUE(id) << daemon->describe();
  const std::uint64_t remote_id = *id;
  ASSERT_TRUE(server.wait_until_online(remote_id)) << daemon->describe();

  // The host parks with its node secret; the viewer presents a session code
  // that the Linux client's connect-id got for it, a new one per attempt.
  ASSERT_TRUE(server.child().wait_for_line(fmt::format("relay: host {} waiting for a peer", remote_id)))
      << server.child().describe() << daemon->describe();
  transport::WebSocketTransport viewer;
  const auto frame = connect_for_frame(
      viewer, remote_id, viewer_attempts(server, HV_CLIENT_BINARY, remote_id, dir_->path(), relay_url));
  ASSERT_TRUE(frame) << server.child().describe() << daemon->describe();

  // GDI's picture of the wine desktop, shrunk to the longest side sent.
  EXPECT_EQ(frame->width, kLongestFrameSide);
  EXPECT_NEAR(frame->height, double{kScreenHeight} * kLongestFrameSide / kScreenWidth, 1.0);
  const auto rgb = decode_rgb(*frame);
  ASSERT_FALSE(rgb.empty());
  EXPECT_TRUE(pixel_near(rgb, frame->width, frame->width / 4, frame->height / 4, kQuarter));
  EXPECT_TRUE(pixel_near(rgb, frame->width, frame->width * 3 / 4, frame->height * 3 / 4, kBackground));
  EXPECT_TRUE(pixel_near(rgb, frame->width, frame->width / 4, frame->height * 3 / 4, kBackground));

  std::uint64_t message_number = 0;
  const auto send = [&](protocol::InputMessage input) { return send_input(viewer, message_number, std::move(input)); };

  // SendInput moves the X pointer to the screen pixel of the picture position.
  const Pointer targets[] = {{static_cast<int>(frame->width) / 4, static_cast<int>(frame->height) / 3},
                             {static_cast<int>(frame->width) - 10, static_cast<int>(frame->height) - 5}};
  for (const auto& target : targets) {
    const Pointer expected{static_cast<int>(std::int64_t{target.x} * kScreenWidth / frame->width),
                           static_cast<int>(std::int64_t{target.y} * kScreenHeight / frame->height)};
    ASSERT_TRUE(send(protocol::InputMessage{protocol::input::MoveMouse{target.x, target.y}}));
    EXPECT_TRUE(pointer_arrives(display_, expected, 2)) << "\n" << daemon->describe();
  }

  // Typed text, outside ASCII and outside the BMP, arrives in the focused field.
  const std::string typed = "Olá wine ✓ 😀";
  ASSERT_TRUE(send(protocol::InputMessage{protocol::input::TypeText{typed}}));
  EXPECT_TRUE(desktop->wait_for_line("text: " + typed)) << desktop->describe() << daemon->describe();

  // Text placed with the Windows clipboard API comes back to the viewer.
  const std::string clipped = "área de transferência ✓";
  auto setter = prefix_->start(helper_exe(), {"set-clipboard", clipped}, {}, "set-clipboard");
  ASSERT_EQ(setter->wait_exit(), 0) << setter->describe();
  ASSERT_TRUE(viewer.send(protocol::ControlMessage{protocol::RequestEnvelope{
      protocol::MessageId::unchecked("pull-1"), protocol::ProtocolKind::ClipboardPull,
      protocol::ControlRequest{protocol::request::ClipboardPull{}}}}));
  const auto pulled = next_response(viewer, protocol::ProtocolKind::ClipboardPull);
  ASSERT_TRUE(pulled) << daemon->describe();
  const auto* text = std::get_if<protocol::response::ClipboardText>(&*pulled);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, std::optional<std::string>(clipped));

  EXPECT_TRUE(viewer.disconnect());
  EXPECT_TRUE(daemon->running()) << daemon->describe();
  EXPECT_TRUE(server.child().running()) << server.child().describe();
  daemon->stop();
  desktop->stop();
  server.child().stop();
  // Sanitizer builds report the server's faults on its standard error.
  EXPECT_EQ(server.child().err().find("Sanitizer"), std::string::npos) << server.child().err();
  EXPECT_EQ(server.child().err().find("runtime error"), std::string::npos) << server.child().err();
}

// The trust check the client asks before starting a downloaded installer is
// the system's: an unsigned program (client.exe itself) is refused with the
// text the window shows.
TEST_F(WineClient, SignatureCheckRefusesAnUnsignedProgram) {
  std::string path = "Z:" + fs::absolute(client_exe()).string();
  std::replace(path.begin(), path.end(), '/', '\\');
  auto check = prefix_->start(helper_exe(), {"verify", path}, {}, "verify");
  EXPECT_EQ(check->wait_exit(), 1) << check->describe();
  EXPECT_EQ(unix_lines(check->out()), "refused: " + path + " is not signed\n");
}

// The desktop window of the Windows build: it opens under wine with OpenGL,
// registers the node with the Linux server, draws its home view, and ends
// with exit code 0 when closed. A screenshot is saved for a person to look at.
TEST_F(WineClient, AppOpensItsWindowAndRegistersTheNode) {
  ServerUnderTest server(HV_SERVER_BINARY, dir_->path());
  ASSERT_TRUE(server.start()) << server.child().describe();
  const fs::path profile = fresh_profile();
  auto app = prefix_->start(client_exe(), {"app"},
                            {{"HARBORVALE_SERVER_URL", server.url()}, {"HARBORVALE_RELAY_URL", server.relay_url()}},
                            "app");

  // The window's own registration writes the profile with the node's ID.
  const auto remote_id = poll_until([&]() -> std::optional<std::uint64_t> {
    if (!fs::exists(profile)) return std::nullopt;
    const auto json = nlohmann::json::parse(read_file(profile), nullptr, false);
    if (!json.is_object() || !json.contains("remote_id")) return std::nullopt;
    return json.at("remote_id").get<std::uint64_t>();
  });
  ASSERT_TRUE(remote_id) << app->describe();
  ASSERT_TRUE(server.wait_until_online(*remote_id)) << app->describe();

  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const ::Window window = poll_until([&] { return platform::testing::find_window_titled(display_, "Harborvale"); });
  ASSERT_NE(window, 0u) << app->describe();
  // Drawn: the rail's dark column on the left beside the lighter page.
  const bool drawn = poll_until([&] {
    XImage* image = XGetImage(display_, window, 0, 0, 200, 200, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    const unsigned long rail = XGetPixel(image, 10, 190);
    const unsigned long page = XGetPixel(image, 150, 190);
    XDestroyImage(image);
    return rail != page;
  });
  EXPECT_TRUE(drawn) << app->describe();
  const fs::path shots = fs::path(HV_SCREENSHOT_DIR);
  fs::create_directories(shots);
  EXPECT_TRUE(run_tool("import", {"-window", std::to_string(window), (shots / "wine-home.png").string()},
                       {{"DISPLAY", xvfb_->name()}}));

  // The close button's request, again while the program runs, since wine may
  // still be busy with the window when the first comes.
  (void)poll_until(
      [&] {
        platform::testing::request_close(display_, window);
        return app->wait_exit(std::chrono::seconds(5)).has_value();
      },
      2 * kPatience);
  EXPECT_EQ(app->wait_exit(), 0) << app->describe();
  server.child().stop();
}

}  // namespace
}  // namespace harborvale::wine_tests
