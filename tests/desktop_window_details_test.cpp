// The desktop window where users found it wanting: a connect while the
// "Servidor" box is being edited, shortened texts under the pointer, and the
// views at the smallest window. Each runs `client app` on its own Xvfb against
// scripted HTTP servers and relays on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_http_server.hpp"
#include "window_driver.hpp"

namespace harborvale::desktop_window {
namespace {

using namespace std::chrono_literals;
using server_calls::testing_support::CannedAnswer;
using server_calls::testing_support::response_bytes;
using server_calls::testing_support::ScriptedServer;
using server_calls::testing_support::send_all;
using test_support::Child;
using test_support::TempDir;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
constexpr std::uint64_t kTarget = 123456789;

bool is_request(const std::string& request, std::string_view method_and_path) {
  return request.starts_with(std::string(method_and_path) + " ") ||
         request.starts_with(std::string(method_and_path) + "?");
}

std::size_t count_requests(ScriptedServer& server, std::string_view method_and_path) {
  const auto requests = server.requests();
  return static_cast<std::size_t>(
      std::ranges::count_if(requests, [&](const std::string& r) { return is_request(r, method_and_path); }));
}

std::string connect_answer(const std::string& ticket) {
  return fmt::format(R"({{"connected":true,"source_remote_id":1,"target_remote_id":{},"requires_password":false,)"
                     R"("session_code":"{}","message":"connection authorized"}})",
                     kTarget, ticket);
}

// Where the window's pixels differ from `background` (the rail left out).
bool ink(const Capture& image, int x, int y, gui::Rgb background) { return !near(image.at(x, y), rgb(background), 12); }

// The lowest line of text in the central area: the rows from the bottom up
// to the first one without ink, and how far the ink reaches across them.
std::optional<Rect> lowest_text_line(const Capture& image, gui::Rgb background) {
  const auto row_has_ink = [&](int y, Rect* extent) {
    bool any = false;
    for (int x = kRailWidth + 1; x < image.width(); ++x) {
      if (!ink(image, x, y, background)) continue;
      any = true;
      if (extent != nullptr) {
        extent->left = std::min(extent->left, x);
        extent->right = std::max(extent->right, x + 1);
      }
    }
    return any;
  };
  int y = image.height() - 1;
  while (y >= 0 && !row_has_ink(y, nullptr)) --y;
  if (y < 0) return std::nullopt;
  Rect line{image.width(), 0, 0, y + 1};
  while (y >= 0 && row_has_ink(y, &line)) --y;
  line.top = y + 1;
  return line;
}

// The tooltip's own box: the toolkit draws it surface-filled in a 1-pixel
// border-coloured outline with square corners (cards, boxes and buttons have
// round ones); with `near_to`, only one within a few dozen pixels of it.
std::optional<Rect> find_tooltip(const Capture& image, const gui::Palette& palette,
                                 std::optional<Point> near_to = std::nullopt) {
  const auto border = [&](int x, int y) { return near(image.at(x, y), rgb(palette.border), 8); };
  constexpr int kEdge = 12;    // the shortest side taken for a box
  constexpr int kReach = 48;   // how far from the pointer the box may lie
  std::optional<Rect> found;
  for (int top = 0; top + kEdge <= image.height(); ++top) {
    for (int left = 0; left + kEdge <= image.width(); ++left) {
      if (!border(left, top) || !is(image.at(left + 2, top + 2), palette.surface)) continue;
      Rect box{left, top, left, top};
      while (border(box.right, top)) ++box.right;
      while (border(left, box.bottom)) ++box.bottom;
      if (box.width() < kEdge || box.height() < kEdge) continue;
      // The other two sides close the box.
      if (!border(box.right - 1, box.bottom - 1) || !border(box.right - 1, top + box.height() / 2) ||
          !border(left + box.width() / 2, box.bottom - 1)) {
        continue;
      }
      const bool close = !near_to || (near_to->x >= box.left - kReach && near_to->x < box.right + kReach &&
                                      near_to->y >= box.top - kReach && near_to->y < box.bottom + kReach);
      if (close && (!found || box.width() * box.height() > found->width() * found->height())) found = box;
    }
  }
  return found;
}

// A tooltip as found: its box, and how many lines of text it holds (runs of
// rows with ink inside its outline).
struct Tooltip {
  Rect box;
  int lines = 0;
};

Tooltip read_tooltip(const Capture& image, const gui::Palette& palette, Rect box) {
  Tooltip tip{box};
  bool in_line = false;
  for (int y = box.top + 1; y < box.bottom - 1; ++y) {
    bool any = false;
    for (int x = box.left + 1; x < box.right - 1 && !any; ++x) any = ink(image, x, y, palette.surface);
    if (any && !in_line) ++tip.lines;
    in_line = any;
  }
  return tip;
}

// The badge under this node's ID: the rows holding a long run of neutral
// soft (text edges elsewhere can take that colour too, but never in a run).
std::optional<Rect> find_badge(const Capture& image, const gui::Palette& palette) {
  std::optional<Rect> pill;
  for (int y = 0; y < image.height() / 2; ++y) {
    int run_start = -1;
    for (int x = kRailWidth; x <= image.width(); ++x) {
      const bool fill = x < image.width() && is(image.at(x, y), palette.neutral_soft);
      if (fill && run_start < 0) run_start = x;
      if (fill || run_start < 0) continue;
      if (x - run_start >= 60) {
        if (!pill) pill = Rect{run_start, y, x, y + 1};
        pill->left = std::min(pill->left, run_start);
        pill->right = std::max(pill->right, x);
        pill->bottom = y + 1;
      }
      run_start = -1;
    }
  }
  return pill;
}

// Types `id` into the ID box and clicks "Conectar" (the window at its first size).
void connect_to(WindowDriver& window, const gui::Palette& palette, std::uint64_t id) {
  const auto connect = window.wait_for([&](const Capture& image) { return find_connect_button(image, palette); });
  ASSERT_TRUE(connect) << window.evidence("details-connect");
  const Point id_box{connect->left + 40, connect->top - 70};
  ASSERT_TRUE(window.click(id_box));
  ASSERT_TRUE(window.wait_for(
      [&](const Capture& image) { return is(image.at(connect->left - 1, id_box.y), palette.accent); }))
      << window.evidence("details-id-box");
  ASSERT_TRUE(window.type(std::to_string(id)));
  ASSERT_TRUE(window.click({(connect->left + connect->right) / 2, (connect->top + connect->bottom) / 2}));
}

// "Salvar" of the name row in the settings, at the right end of the device card.
Point save_name_button(const Capture& image) { return {image.width() - 74, 184}; }

TEST(DesktopWindow, AConnectGoesToTheRelayOfTheServerItStartedWithWhateverTheServerBoxSaysMeanwhile) {
  // Without a relay URL of its own the window finds the relay at port 7879 of
  // the server's host, so each server here has its own loopback address.
  std::atomic<int> held_connect{-1};
  const auto first_server_answer = [&](int fd, const std::string& request) {
    // The authorisation waits until the test lets it go; registrations find
    // no server (a transport error), so no screen sharing starts.
    if (is_request(request, "POST /v1/nodes/connect")) held_connect = ::dup(fd);
  };
  const auto second_server_answer = [](int fd, const std::string& request) {
    if (is_request(request, "POST /v1/nodes/connect")) {
      send_all(fd, response_bytes({200, connect_answer("ticket-of-the-second-server")}));
    }
  };
  const auto relay_answer = [](int fd, const std::string&) { send_all(fd, response_bytes({404, ""})); };
  // A connection still held when the test stops early is closed with it.
  const auto close_held = [](std::atomic<int>* fd) {
    if (const int held = fd->exchange(-1); held >= 0) ::close(held);
  };
  const std::unique_ptr<std::atomic<int>, decltype(close_held)> held_guard(&held_connect, close_held);
  ScriptedServer first("127.0.0.2", first_server_answer);
  ScriptedServer second("127.0.0.3", second_server_answer);
  std::optional<ScriptedServer> first_relay, second_relay;
  try {
    first_relay.emplace("127.0.0.2", relay_answer, 7879);
    second_relay.emplace("127.0.0.3", relay_answer, 7879);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "port 7879 of 127.0.0.2 or 127.0.0.3 is taken (a server of this machine on 0.0.0.0:7879?)";
  }

  platform::testing::Xvfb screen(kScreenWidth, kScreenHeight);
  TempDir dir;
  const auto palette = gui::Palette::dark();
  Child window_app(HV_CLIENT_BINARY, {"app"}, window_environment(dir.path(), screen, first.url(), std::nullopt),
                   dir.path(), "window-server-edit");
  WindowDriver window(screen);
  ASSERT_TRUE(poll_until([&] { return window.find_window(); })) << window_app.describe();
  ASSERT_TRUE(window.wait_for([&](const Capture& image) { return view_of(image, palette) == View::Home; }))
      << window.evidence("server-edit-start");

  connect_to(window, palette, kTarget);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(poll_until([&] { return held_connect >= 0; })) << window_app.describe();

  // While "Conectando..." waits, the server box gets the second server's URL,
  // and a saved name registers there at once: the edit has taken effect.
  ASSERT_TRUE(window.click(kSettingsButton));
  ASSERT_TRUE(window.wait_for([&](const Capture& image) { return view_of(image, palette) == View::Settings; }))
      << window.evidence("server-edit-settings");
  constexpr Point kServerBox{400, 136};
  ASSERT_TRUE(window.click(kServerBox));
  // The box being edited is filled accent soft; the keys held down across a
  // frame select its whole text, which the typing replaces.
  ASSERT_TRUE(window.wait_for(
      [&](const Capture& image) { return is(image.at(image.width() - 150, kServerBox.y), palette.accent_soft); }))
      << window.evidence("server-edit-box");
  ASSERT_TRUE(window.xdotool({"keydown", "ctrl+a"}));
  // Held until a frame has seen them: the selection, accent laid thinly over
  // the box, shows along the text.
  const Rgb selected{(palette.accent_soft.r * 65 + palette.accent.r * 35) / 100,
                     (palette.accent_soft.g * 65 + palette.accent.g * 35) / 100,
                     (palette.accent_soft.b * 65 + palette.accent.b * 35) / 100};
  const bool all_selected = window.wait_for([&](const Capture& image) {
    int seen = 0;
    for (int x = kRailWidth; x < image.width(); ++x) seen += near(image.at(x, kServerBox.y), selected, 8) ? 1 : 0;
    return seen >= 20;
  });
  // "a" first: held that long it repeats, and a repeat after ctrl were up
  // would type an "a".
  ASSERT_TRUE(window.xdotool({"keyup", "a"}));
  ASSERT_TRUE(window.xdotool({"keyup", "ctrl"}));
  ASSERT_TRUE(all_selected) << window.evidence("server-edit-selected");
  ASSERT_TRUE(window.type(second.url()));
  ASSERT_TRUE(window.click(save_name_button(window.capture())));
  ASSERT_TRUE(poll_until([&] { return count_requests(second, "POST /v1/nodes/register") > 0; }))
      << window.evidence("server-edit-typed");
  EXPECT_TRUE(window.screenshot(screenshot_dir() / "settings-server-edited.png"));

  // The first server authorises: its ticket goes to its own relay only.
  const int held = held_connect.exchange(-1);
  send_all(held, response_bytes({200, connect_answer("ticket-of-the-first-server")}));
  ::close(held);
  ASSERT_TRUE(poll_until([&] { return count_requests(*first_relay, "GET /v1/relay") > 0; }))
      << "the other relay got " << second_relay->requests().size() << " request(s); " << window_app.describe()
      << window.evidence("server-edit-relay");
  const auto presented = first_relay->requests();
  EXPECT_TRUE(presented[0].starts_with(fmt::format("GET /v1/relay?role=client&remote_id={} ", kTarget)))
      << presented[0];
  EXPECT_NE(presented[0].find("\r\nHarborvale-Ticket: ticket-of-the-first-server\r\n"), std::string::npos)
      << presented[0];
  EXPECT_EQ(count_requests(second, "POST /v1/nodes/connect"), 0u);
  EXPECT_TRUE(second_relay->requests().empty());

  // The next connect goes to the server the box names now, and to its relay.
  ASSERT_TRUE(window.click(kHomeButton));
  const auto connect = window.wait_for([&](const Capture& image) { return find_connect_button(image, palette); });
  ASSERT_TRUE(connect) << window.evidence("server-edit-home");
  ASSERT_TRUE(window.click({(connect->left + connect->right) / 2, (connect->top + connect->bottom) / 2}));
  ASSERT_TRUE(poll_until([&] { return !second_relay->requests().empty(); }))
      << window_app.describe() << window.evidence("server-edit-next");
  EXPECT_TRUE(second_relay->requests()[0].find("\r\nHarborvale-Ticket: ticket-of-the-second-server\r\n") !=
              std::string::npos)
      << second_relay->requests()[0];
  EXPECT_EQ(count_requests(first, "POST /v1/nodes/connect"), 1u);
  EXPECT_EQ(count_requests(*first_relay, "GET /v1/relay"), 1u);

  window.close();
  EXPECT_EQ(window_app.wait_exit(), 0) << window_app.describe();
  // The tickets admit whoever holds them: never printed.
  for (const std::string& output : {window_app.out(), window_app.err()}) {
    EXPECT_EQ(output.find("ticket-of-the"), std::string::npos) << output;
  }
}

// Key repeat sends 25 to 40 keys a second, and people type that fast too:
// six Backspaces 20 ms apart remove six characters from "ID remoto", each
// time, however many of them land between two frames.
TEST(DesktopWindow, EveryKeyOfAQuickRepeatReachesTheIdBox) {
  ScriptedServer server("127.0.0.1", [](int, const std::string&) {});
  platform::testing::Xvfb screen(kScreenWidth, kScreenHeight);
  TempDir dir;
  const auto palette = gui::Palette::dark();
  Child window_app(HV_CLIENT_BINARY, {"app"},
                   window_environment(dir.path(), screen, server.url(), "ws://127.0.0.1:1/v1/relay"), dir.path(),
                   "window-quick-keys");
  WindowDriver window(screen);
  ASSERT_TRUE(poll_until([&] { return window.find_window(); })) << window_app.describe();
  const auto connect = window.wait_for([&](const Capture& image) { return find_connect_button(image, palette); });
  ASSERT_TRUE(connect) << window.evidence("quick-keys-start");

  // The ID box lies 70 pixels above "Conectar"; the favourite button under
  // "Conectar" shows while the box holds a valid ID.
  const Point id_box{connect->left + 40, connect->top - 70};
  const Point id_box_end{connect->right - 10, id_box.y};
  const auto box_taken = [&](const Capture& image) {
    return is(image.at(connect->left - 1, id_box.y), palette.accent);
  };
  const auto id_valid = [&](const Capture& image) {
    return is(image.at(connect->left - 1, connect->bottom + 4 + 10), palette.border);
  };
  // The box's pixels; left alone (no caret) with the pointer resting on the
  // rail's empty middle, they show only its text.
  const Point away{kRailWidth / 2, 300};
  const auto box_pixels = [&](const Capture& image) {
    std::vector<Rgb> pixels;
    for (int y = id_box.y - 8; y <= id_box.y + 8; ++y) {
      for (int x = connect->left; x < connect->right; ++x) pixels.push_back(image.at(x, y));
    }
    return pixels;
  };
  const auto same = [](const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
    return std::ranges::equal(a, b, [](Rgb p, Rgb q) { return near(p, q, 0); });
  };

  ASSERT_TRUE(window.click(id_box));
  ASSERT_TRUE(window.wait_for(box_taken)) << window.evidence("quick-keys-box");
  ASSERT_TRUE(window.type("1234567"));
  ASSERT_TRUE(window.wait_for(id_valid)) << window.evidence("quick-keys-id");
  ASSERT_TRUE(window.click(away));
  const auto id_alone = window.wait_for([&](const Capture& image) -> std::optional<std::vector<Rgb>> {
    if (box_taken(image) || !id_valid(image)) return std::nullopt;
    return box_pixels(image);
  });
  ASSERT_TRUE(id_alone) << window.evidence("quick-keys-id-alone");

  std::vector<std::string> backspaces{"key", "--delay", "20"};
  backspaces.insert(backspaces.end(), 6, "BackSpace");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Six letters after the ID, then six Backspaces leave the ID alone again.
    ASSERT_TRUE(window.click(id_box_end));
    ASSERT_TRUE(window.wait_for(box_taken)) << window.evidence("quick-keys-box-again");
    ASSERT_TRUE(window.type("abcdef"));
    ASSERT_TRUE(window.wait_for([&](const Capture& image) { return !id_valid(image); }))
        << window.evidence("quick-keys-letters");
    ASSERT_TRUE(window.xdotool(backspaces));
    ASSERT_TRUE(window.wait_for(id_valid)) << "a letter is left: a Backspace was lost; "
                                           << window.evidence("quick-keys-backspaces");
    ASSERT_TRUE(window.click(away));
    ASSERT_TRUE(window.wait_for(
        [&](const Capture& image) { return !box_taken(image) && same(box_pixels(image), *id_alone); }))
        << "the box does not hold the ID as typed; " << window.evidence("quick-keys-after");
  }

  window.close();
  EXPECT_EQ(window_app.wait_exit(), 0) << window_app.describe();
}

// A window whose server answers registrations with nothing and refuses
// connects with a long reason, so both the badge and the status line end in
// "…" at the smallest size.
class ShortenedTexts : public ::testing::Test {
 protected:
  static constexpr std::string_view kLongReason =
      "o dispositivo de destino recusou esta conexao porque a politica de acesso configurada pelo "
      "administrador do servidor nao permite sessoes a partir deste computador neste horario; "
      "peca ao administrador que revise a politica ou tente de novo mais tarde";

  void SetUp() override {
    window_app_.emplace(HV_CLIENT_BINARY, std::vector<std::string>{"app"},
                        window_environment(dir_.path(), screen_, server_.url(), "ws://127.0.0.1:1/v1/relay"),
                        dir_.path(), "window-shortened");
    ASSERT_TRUE(poll_until([&] { return window_.find_window(); })) << window_app_->describe();
    ASSERT_TRUE(window_.wait_for([&](const Capture& image) { return view_of(image, palette_) == View::Home; }))
        << window_.evidence("shortened-start");
  }

  void TearDown() override {
    window_.close();
    EXPECT_EQ(window_app_->wait_exit(), 0) << window_app_->describe();
  }

  // The window at the smallest size it asks for.
  void shrink() {
    const auto minimum = window_.minimum_size();
    ASSERT_TRUE(minimum) << "the window states no minimum size";
    ASSERT_TRUE(window_.resize(*minimum));
    // The window takes its new size before a frame is drawn at it: wait for
    // the rail's indicator dot at its place above the new bottom edge.
    ASSERT_TRUE(window_.wait_for([&](const Capture& image) {
      return image.width() == minimum->x && image.height() == minimum->y &&
             !is(image.at(kRailWidth / 2, image.height() - 16 - 5), palette_.rail);
    })) << window_.evidence("shortened-minimum");
  }

  // The tooltip shown while the pointer rests at `at`: first the pointer
  // rests on the rail's empty middle until no tooltip is left, so the one
  // found is the one `at` shows.
  std::optional<Tooltip> what_hovering_shows(Point at, const std::string& name) {
    window_.move({kRailWidth / 2, 300});
    EXPECT_TRUE(window_.wait_for([&](const Capture& image) { return !find_tooltip(image, palette_); }))
        << "a tooltip stays without the pointer over a text; " << window_.evidence("tooltip-" + name + "-left");
    window_.move(at);
    const auto shown = window_.wait_for([&](const Capture& image) -> std::optional<Tooltip> {
      const auto box = find_tooltip(image, palette_, at);
      if (!box) return std::nullopt;
      return read_tooltip(image, palette_, *box);
    });
    EXPECT_TRUE(window_.screenshot(screenshot_dir() / fmt::format("tooltip-{}-dark.png", name)));
    return shown;
  }

  ScriptedServer server_{"127.0.0.1", [](int fd, const std::string& request) {
                           if (is_request(request, "POST /v1/nodes/connect")) {
                             send_all(fd, response_bytes({403, fmt::format(R"({{"error":"{}"}})", kLongReason)}));
                           }
                         }};
  platform::testing::Xvfb screen_{kScreenWidth, kScreenHeight};
  TempDir dir_;
  const gui::Palette palette_ = gui::Palette::dark();
  std::optional<Child> window_app_;
  WindowDriver window_{screen_};
};

TEST_F(ShortenedTexts, AHoveredShortenedTextShowsItsWholeTextInsideTheWindow) {
  connect_to(window_, palette_, kTarget);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(poll_until([&] { return count_requests(server_, "POST /v1/nodes/connect") > 0; }));
  shrink();
  if (HasFatalFailure()) return;
  const Capture image = window_.capture();

  // The badge: "erro: transport error: ..." cut at the card's edge. Its
  // tooltip holds the whole text on one line, wider than the badge.
  const auto badge = window_.wait_for([&](const Capture& shot) { return find_badge(shot, palette_); });
  ASSERT_TRUE(badge) << window_.evidence("shortened-badge");
  const auto badge_tip =
      what_hovering_shows({(badge->left + badge->right) / 2, (badge->top + badge->bottom) / 2}, "badge");
  ASSERT_TRUE(badge_tip) << "no tooltip over the badge; " << window_.evidence("shortened-badge-tip");
  EXPECT_GT(badge_tip->box.width(), badge->width() + 40);
  EXPECT_EQ(badge_tip->lines, 1);

  // The status line: "Falha ao conectar: http 403: ..." is wider than the
  // window itself, so its tooltip wraps it over several lines, all inside
  // the window.
  const auto status = window_.wait_for([&](const Capture& shot) -> std::optional<Rect> {
    const auto line = lowest_text_line(shot, palette_.background);
    if (line && line->height() <= 20) return line;
    return std::nullopt;
  });
  ASSERT_TRUE(status) << window_.evidence("shortened-status");
  const auto status_tip =
      what_hovering_shows({(status->left + status->right) / 2, (status->top + status->bottom) / 2}, "status");
  ASSERT_TRUE(status_tip) << "no tooltip over the status line; " << window_.evidence("shortened-status-tip");
  EXPECT_GE(status_tip->lines, 3) << "the whole text takes three lines, the badge's one";
  EXPECT_GT(status_tip->box.left, 0);
  EXPECT_LT(status_tip->box.right, image.width());
  EXPECT_GT(status_tip->box.top, 0);
}

TEST_F(ShortenedTexts, TheSettingsStatusLineIsInSightAtTheSmallestSizeAfterSalvar) {
  shrink();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(window_.click(kSettingsButton));
  ASSERT_TRUE(window_.wait_for([&](const Capture& image) { return view_of(image, palette_) == View::Settings; }))
      << window_.evidence("min-settings");
  // "Pronto" at first ...
  const auto ready = window_.wait_for(
      [&](const Capture& image) { return lowest_text_line(image, palette_.background); });
  ASSERT_TRUE(ready) << window_.evidence("min-settings-ready");

  // ... and "Nome do dispositivo salvo" after "Salvar": a whole line of text
  // (background above and below it) at least three times as wide, without
  // any scrolling.
  ASSERT_TRUE(window_.click(save_name_button(window_.capture())));
  const auto saved = window_.wait_for([&](const Capture& image) -> std::optional<Rect> {
    const auto line = lowest_text_line(image, palette_.background);
    if (line && line->width() >= 3 * ready->width()) return line;
    return std::nullopt;
  });
  EXPECT_TRUE(window_.screenshot(screenshot_dir() / "settings-min-saved-dark.png"));
  ASSERT_TRUE(saved) << window_.evidence("min-settings-saved");
  EXPECT_LE(saved->height(), 20) << "the lowest thing on screen is not a line of text";
  EXPECT_LT(saved->bottom, window_.capture().height() - 8);
}

}  // namespace
}  // namespace harborvale::desktop_window
