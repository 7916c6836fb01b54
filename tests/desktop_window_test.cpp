// The desktop window for real: `client app` on one Xvfb with Mesa's software
// OpenGL, driven from outside with xdotool, connects through the real server
// and relay to a `client daemon` sharing a second Xvfb, shows that screen,
// moves its pointer and ends the session. The same run with the light colours
// uses the window harness. Screenshots of each view in each mode go to the
// build tree for a person to look at.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/test_support/system_under_test.hpp"
#include "harborvale/test_support/x11_pointer.hpp"
#include "window_driver.hpp"

namespace harborvale::desktop_window {
namespace {

using namespace std::chrono_literals;
using test_support::Child;
using test_support::pointer_arrives;
using test_support::TempDir;

constexpr int kNodeWidth = 1600;
constexpr int kNodeHeight = 1000;
constexpr int kViewerWidth = 1280;
constexpr int kViewerHeight = 800;


// The node's screen: a background and a rectangle over its top-left quarter.
constexpr Rgb kBackground{30, 60, 220};
constexpr Rgb kQuarter{220, 30, 30};
// After JPEG at the agent's quality and linear filtering.
bool looks(Rgb seen, Rgb want) { return near(seen, want, 40); }

void paint_node_screen(Display* display) {
  const auto pixel = [](Rgb c) { return (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b; };
  const ::Window root = DefaultRootWindow(display);
  XSetWindowBackground(display, root, pixel(kBackground));
  XClearWindow(display, root);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetForeground(display, gc, pixel(kQuarter));
  XFillRectangle(display, root, gc, 0, 0, kNodeWidth / 2, kNodeHeight / 2);
  XFreeGC(display, gc);
  XSync(display, False);
}


// The node's picture in the session view: its red quarter starts at the top
// left of the picture, and the blue rest reaches its right and bottom edges.
std::optional<Rect> find_picture(const Capture& image) {
  Rect picture;
  picture.left = kRailWidth;
  picture.top = -1;
  for (int y = 0; y < image.height() / 2; ++y) {
    if (looks(image.at(kRailWidth + 20, y), kQuarter)) {
      picture.top = y;
      break;
    }
  }
  if (picture.top < 0) return std::nullopt;
  // The right half of the picture is blue from its top to its bottom.
  const int probe_x = kRailWidth + (image.width() - kRailWidth) * 3 / 4;
  if (!looks(image.at(probe_x, picture.top + 2), kBackground)) return std::nullopt;
  picture.bottom = picture.top;
  while (picture.bottom < image.height() && looks(image.at(probe_x, picture.bottom), kBackground)) ++picture.bottom;
  const int probe_y = (picture.top + picture.bottom) * 3 / 4;
  picture.right = image.width();
  while (picture.right > kRailWidth && !looks(image.at(picture.right - 1, probe_y), kBackground)) --picture.right;
  if (picture.width() < 100 || picture.height() < 100) return std::nullopt;
  // The quarter fills the picture's top-left quarter.
  if (!looks(image.at(picture.left + picture.width() / 4, picture.top + picture.height() / 4), kQuarter)) {
    return std::nullopt;
  }
  return picture;
}


struct Mode {
  std::string name;  // "dark" or "light"
  gui::Palette palette;
};

struct System {
  Child& server;
  std::string server_url;
  std::string relay_url;
  std::uint64_t node_id;
  Display* node_display;
};

// One whole use of the window: both views, a connect, the remote picture,
// pointer moves, "Encerrar", and closing the window.
void use_window(const std::string& program, const std::vector<std::string>& args, const Mode& mode,
                const System& system, const platform::testing::Xvfb& viewer_screen, const fs::path& dir,
                bool first_run) {
  SCOPED_TRACE(mode.name);
  const auto& palette = mode.palette;
  const auto shots = screenshot_dir();
  Child window_app(program, args,
                   {{"APPDATA", (dir / "viewer-appdata").string()},
                    {"COMPUTERNAME", "e2e-viewer"},
                    {"DISPLAY", viewer_screen.name()},
                    {"LIBGL_ALWAYS_SOFTWARE", "1"},
                    {"HARBORVALE_SERVER_URL", system.server_url},
                    {"HARBORVALE_RELAY_URL", system.relay_url}},
                   dir, "window-" + mode.name);
  ASSERT_GT(window_app.pid(), 0);
  WindowDriver window(viewer_screen);
  ASSERT_TRUE(poll_until([&] { return window.find_window(); })) << window_app.describe();

  // The home view, and the rail's dot turns green once the server has the
  // window's registration.
  const auto indicator = [&](const Capture& image) { return image.at(kRailWidth / 2, image.height() - 16 - 5); };
  ASSERT_TRUE(window.wait_for([&](const Capture& image) {
    return view_of(image, palette) == View::Home && is(indicator(image), palette.success);
  })) << window_app.describe() << window.evidence(mode.name + "-start");

  // "⚙" opens the settings, "⌂" goes home.
  ASSERT_TRUE(window.click(kSettingsButton));
  ASSERT_TRUE(window.wait_for([&](const Capture& image) { return view_of(image, palette) == View::Settings; }))
      << window.evidence(mode.name + "-settings");
  EXPECT_TRUE(window.screenshot(shots / fmt::format("settings-{}.png", mode.name)));
  ASSERT_TRUE(window.click(kHomeButton));
  ASSERT_TRUE(window.wait_for([&](const Capture& image) { return view_of(image, palette) == View::Home; }))
      << window.evidence(mode.name + "-home");

  // The ID box lies 70 pixels above "Conectar" (its label, the password box
  // and their spacing between).
  const auto connect = window.wait_for([&](const Capture& image) { return find_connect_button(image, palette); });
  ASSERT_TRUE(connect) << window.evidence(mode.name + "-connect");
  const Point id_box{connect->left + 40, connect->top - 70};
  ASSERT_TRUE(is(window.capture().at(id_box.x, id_box.y), palette.surface)) << "no text box at the ID box's place";
  ASSERT_TRUE(window.click(id_box));
  // Typing starts once the box has taken the keyboard (its outline turns accent).
  ASSERT_TRUE(window.wait_for(
      [&](const Capture& image) { return is(image.at(connect->left - 1, id_box.y), palette.accent); }))
      << window.evidence(mode.name + "-id-box");
  ASSERT_TRUE(window.type(std::to_string(system.node_id)));

  // A valid ID shows the favourite button under "Conectar"; on the first run
  // it adds the ID, which the profile then holds.
  const Point favorite_button{connect->left + 30, connect->bottom + 4 + 10};
  // Its outline starts where the outline of "Conectar" does, one pixel left
  // of the accent fill.
  ASSERT_TRUE(window.wait_for(
      [&](const Capture& image) { return is(image.at(connect->left - 1, favorite_button.y), palette.border); }))
      << "no favourite button under Conectar; " << window.evidence(mode.name + "-favourite");
  const fs::path profile_file = dir / "viewer-appdata" / "Harborvale" / "node-profile.json";
  if (first_run) {
    ASSERT_TRUE(window.click(favorite_button));
    EXPECT_TRUE(poll_until([&] {
      return test_support::read_file(profile_file).find(std::to_string(system.node_id)) != std::string::npos;
    })) << test_support::read_file(profile_file);
  }
  window.move({connect->left - 200, connect->top - 200});
  EXPECT_TRUE(window.screenshot(shots / fmt::format("home-{}.png", mode.name)));

  // The relay pairs a viewer only with a host already waiting, and the agent
  // parks again a few seconds after each session: wait for it, then connect.
  const std::string waiting = fmt::format("relay: host {} waiting for a peer", system.node_id);
  const std::string pairing = fmt::format("relay: pairing client with host {}", system.node_id);
  std::optional<Rect> picture;
  for (int attempt = 0; attempt < 5 && !picture; ++attempt) {
    ASSERT_TRUE(poll_until([&] { return system.server.count_lines(waiting) > system.server.count_lines(pairing); },
                           2 * kPatience))
        << system.server.describe();
    ASSERT_TRUE(window.click({(connect->left + connect->right) / 2, (connect->top + connect->bottom) / 2}));
    picture = window.wait_for([&](const Capture& image) -> std::optional<Rect> {
      if (view_of(image, palette) == View::Session) return find_picture(image);
      return std::nullopt;
    });
  }
  ASSERT_TRUE(picture) << window_app.describe() << system.server.describe() << window.evidence(mode.name + "-picture");
  // Drawn at the picture's aspect (1600 x 1000 sent as 1366 x 854), filling
  // the width of the area right of the rail.
  EXPECT_NEAR(static_cast<double>(picture->width()) / picture->height(), 1.6, 0.02);
  window.move({kRailWidth + 10, 2});
  EXPECT_TRUE(window.screenshot(shots / fmt::format("session-{}.png", mode.name)));

  // The remote pointer follows ours over the picture, at the matching spot
  // of the node's screen.
  if (first_run) {
    for (const auto& [fx, fy] : {std::pair{0.25, 0.33}, std::pair{0.9, 0.8}}) {
      const Point target{picture->left + static_cast<int>(fx * picture->width()),
                         picture->top + static_cast<int>(fy * picture->height())};
      const Point expected{static_cast<int>((target.x - picture->left) * double{kNodeWidth} / picture->width()),
                           static_cast<int>((target.y - picture->top) * double{kNodeHeight} / picture->height())};
      ASSERT_TRUE(window.move(target));
      EXPECT_TRUE(pointer_arrives(system.node_display, expected, 4)) << "on the node's screen";
    }
  }

  // At the smallest size the window allows, every text is whole: the session
  // header here, the home and settings views after "Encerrar" (screenshots
  // for a person to look at).
  const auto minimum = first_run ? window.minimum_size() : std::nullopt;
  if (first_run) {
    ASSERT_TRUE(minimum) << "the window states no minimum size";
    EXPECT_LE(minimum->x, 640);
    EXPECT_LE(minimum->y, 480);
    ASSERT_TRUE(window.resize(*minimum));
    ASSERT_TRUE(window.wait_for([&](const Capture& image) {
      return image.width() == minimum->x && view_of(image, palette) == View::Session;
    })) << window.evidence(mode.name + "-session-min");
    EXPECT_TRUE(window.screenshot(shots / fmt::format("session-min-{}.png", mode.name)));
  }

  // "Encerrar" sits at the right end of the header, in the danger colour.
  const auto end_button = window.wait_for([&](const Capture& image) -> std::optional<Point> {
    for (int x = image.width() - 1; x > kRailWidth; --x) {
      if (is(image.at(x - 20, 19), palette.danger)) return Point{x - 20, 19};
    }
    return std::nullopt;
  });
  ASSERT_TRUE(end_button) << window.evidence(mode.name + "-encerrar");
  ASSERT_TRUE(window.click(*end_button));
  EXPECT_TRUE(window.wait_for([&](const Capture& image) { return view_of(image, palette) == View::Home; }))
      << window_app.describe() << window.evidence(mode.name + "-ended");
  if (minimum) {
    // The ID box still holds the favourite's ID: "Remover dos favoritos" shows.
    window.move({kRailWidth + 8, minimum->y - 8});
    EXPECT_TRUE(window.screenshot(shots / fmt::format("home-min-{}.png", mode.name)));
    ASSERT_TRUE(window.click(kSettingsButton));
    ASSERT_TRUE(window.wait_for([&](const Capture& image) { return view_of(image, palette) == View::Settings; }))
        << window.evidence(mode.name + "-settings-min");
    EXPECT_TRUE(window.screenshot(shots / fmt::format("settings-min-{}.png", mode.name)));
    // The rest of the settings, down to its status line, scrolled into view.
    EXPECT_TRUE(window.scroll_down({minimum->x / 2, minimum->y / 2}, 10));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(window.screenshot(shots / fmt::format("settings-min-scrolled-{}.png", mode.name)));
    ASSERT_TRUE(window.click(kHomeButton));
  }

  // Closing the window ends the program, successfully.
  window.close();
  EXPECT_TRUE(poll_until([&] { return window_app.exit_code().has_value(); })) << window_app.describe();
  EXPECT_EQ(window_app.exit_code(), 0) << window_app.describe();
  EXPECT_EQ(window_app.err().find("Sanitizer"), std::string::npos) << window_app.err();
  EXPECT_EQ(window_app.err().find("runtime error"), std::string::npos) << window_app.err();
}

TEST(DesktopWindow, ConnectsShowsTheRemoteScreenMovesItsPointerAndEndsTheSession) {
  platform::testing::Xvfb node_screen(kNodeWidth, kNodeHeight);
  const std::unique_ptr<Display, int (*)(Display*)> node_connection(node_screen.open(), XCloseDisplay);
  Display* node_display = node_connection.get();
  paint_node_screen(node_display);
  platform::testing::Xvfb viewer_screen(kViewerWidth, kViewerHeight);
  TempDir dir;

  test_support::ServerUnderTest server(HV_SERVER_BINARY, dir.path());
  ASSERT_TRUE(server.start()) << server.child().describe();
  const auto daemon = test_support::start_node_daemon(HV_CLIENT_BINARY, server, node_screen.name(), dir.path(),
                                                      "daemon", "e2e-node");
  const auto node_id = test_support::wait_for_remote_id(*daemon);
  ASSERT_TRUE(node_id) << daemon->describe();
  fs::create_directories(dir.path() / "viewer-appdata");

  const System system{server.child(), server.url(), server.relay_url(), *node_id, node_display};
  use_window(HV_CLIENT_BINARY, {"app"}, {"dark", gui::Palette::dark()}, system, viewer_screen, dir.path(), true);
  if (HasFatalFailure()) return;
  use_window(HV_WINDOW_HARNESS, {"light"}, {"light", gui::Palette::light()}, system, viewer_screen, dir.path(),
             false);

  EXPECT_TRUE(daemon->running()) << daemon->describe();
  EXPECT_TRUE(server.child().running()) << server.child().describe();
  daemon->stop();
  server.child().stop();
  for (const Child* child : {daemon.get(), &server.child()}) {
    EXPECT_EQ(child->err().find("Sanitizer"), std::string::npos) << child->err();
  }
}

// A server on 127.0.0.1 that accepts every connection and never answers: each
// stays open and silent until the test ends.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the silent server cannot listen";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) continue;
        held_.push_back(connection);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (const int connection : held_) ::close(connection);
    ::close(listener_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string relay_url() const { return fmt::format("ws://127.0.0.1:{}/v1/relay", port_); }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

TEST(DesktopWindow, KeepsDrawingAndClosesAtOnceWhileTheServerNeverAnswers) {
  platform::testing::Xvfb screen(kViewerWidth, kViewerHeight);
  TempDir dir;
  SilentServer silent;
  const auto palette = gui::Palette::dark();
  Child window_app(HV_CLIENT_BINARY, {"app"}, window_environment(dir.path(), screen, silent.url(), silent.relay_url()),
                   dir.path(), "window-silent");
  WindowDriver window(screen);
  ASSERT_TRUE(poll_until([&] { return window.find_window(); })) << window_app.describe();
  // The first frame's registration waits on the server, and the window is drawn.
  ASSERT_TRUE(poll_until([&] { return silent.accepted() >= 1; })) << window_app.describe();
  ASSERT_TRUE(window.wait_for([&](const Capture& image) { return view_of(image, palette) == View::Home; }))
      << window_app.describe() << window.evidence("silent-start");

  // A connect waits on it too, beside the registration ...
  const auto connect = window.wait_for([&](const Capture& image) { return find_connect_button(image, palette); });
  ASSERT_TRUE(connect) << window.evidence("silent-connect");
  ASSERT_TRUE(window.click({connect->left + 40, connect->top - 70}));
  ASSERT_TRUE(window.wait_for(
      [&](const Capture& image) { return is(image.at(connect->left - 1, connect->top - 70), palette.accent); }))
      << window.evidence("silent-id-box");
  ASSERT_TRUE(window.type("123456789"));
  // The box being edited is filled accent soft.
  EXPECT_TRUE(window.wait_for([&](const Capture& image) {
    return is(image.at(connect->right - 10, connect->top - 70), palette.accent_soft);
  })) << window.evidence("silent-editing");
  ASSERT_TRUE(window.click({(connect->left + connect->right) / 2, (connect->top + connect->bottom) / 2}));
  ASSERT_TRUE(poll_until([&] { return silent.accepted() >= 2; })) << window_app.describe();

  // ... and the window answers the user meanwhile: the settings open and close.
  ASSERT_TRUE(window.click(kSettingsButton));
  ASSERT_TRUE(window.wait_for([&](const Capture& image) { return view_of(image, palette) == View::Settings; }))
      << window.evidence("silent-settings");
  ASSERT_TRUE(window.click(kHomeButton));
  ASSERT_TRUE(window.wait_for([&](const Capture& image) { return view_of(image, palette) == View::Home; }))
      << window.evidence("silent-home");
  EXPECT_TRUE(window.screenshot(screenshot_dir() / "home-silent-server.png"));

  // Closing does not wait for the calls still under way (each may take 20 s;
  // the bound is generous for a loaded machine, and half that).
  const auto asked = std::chrono::steady_clock::now();
  window.close();
  const auto code = window_app.wait_exit(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(code, 0) << window_app.describe();
  EXPECT_EQ(window_app.err().find("Sanitizer"), std::string::npos) << window_app.err();
}

TEST(DesktopWindow, ANewNodeParksAtTheRelaySoonAfterStartingAndNeverShowsA403) {
  platform::testing::Xvfb screen(kViewerWidth, kViewerHeight);
  TempDir dir;
  test_support::ServerUnderTest server(HV_SERVER_BINARY, dir.path());
  ASSERT_TRUE(server.start()) << server.child().describe();
  const auto palette = gui::Palette::dark();
  Child window_app(HV_CLIENT_BINARY, {"app"},
                   window_environment(dir.path(), screen, server.url(), server.relay_url()), dir.path(),
                   "window-new-node");
  WindowDriver window(screen);
  ASSERT_TRUE(poll_until([&] { return window.find_window(); })) << window_app.describe();
  // The first frame registers; the sharing follows the answer, within a
  // bound generous for a loaded machine (a refused first park shows as a 403
  // below, whatever the time it took).
  const auto parked = server.child().wait_for_line("waiting for a peer", {.limit = kPatience});
  ASSERT_TRUE(parked) << server.child().describe() << window_app.describe();
  const auto indicator = [&](const Capture& image) { return image.at(kRailWidth / 2, image.height() - 16 - 5); };
  EXPECT_TRUE(window.wait_for([&](const Capture& image) { return is(indicator(image), palette.success); }))
      << window.evidence("new-node");
  EXPECT_TRUE(window.screenshot(screenshot_dir() / "home-new-node.png"));
  window.close();
  EXPECT_EQ(window_app.wait_exit(), 0) << window_app.describe();
  for (const std::string& output : {window_app.out(), window_app.err()}) {
    EXPECT_EQ(output.find("HTTP error: 403"), std::string::npos) << output;
    EXPECT_EQ(output.find("session ended"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace harborvale::desktop_window
