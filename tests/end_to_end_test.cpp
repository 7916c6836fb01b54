// The whole system across real processes: the `server` program, a `client
// daemon` node sharing the screen of a private Xvfb, and a viewer that asks the
// server for the node and then talks to it through the relay.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include "harborvale/api/body_json.hpp"
#include "harborvale/api/node_bodies.hpp"
#include "harborvale/protocol/messages.hpp"
#include "harborvale/test_support/child_process.hpp"
#include "harborvale/test_support/counting_proxy.hpp"
#include "harborvale/test_support/files.hpp"
#include "harborvale/test_support/system_under_test.hpp"
#include "harborvale/test_support/process_net.hpp"
#include "harborvale/test_support/viewer.hpp"
#include "harborvale/test_support/x11_pointer.hpp"
#include "harborvale/test_support/x11_screen.hpp"
#include "harborvale/transport/websocket_transport.hpp"

// Xlib defines macros (None, Bool, Status) that break headers read after it.
#include <X11/Xlib.h>

#include "harborvale/platform/testing/x11_peek.hpp"
#include "harborvale/platform/testing/xvfb.hpp"

namespace harborvale::end_to_end {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

using Pointer = platform::testing::ScreenPoint;

// The screen's background and the rectangle over its top-left quarter.
constexpr Rgb kBackground{30, 60, 220};
constexpr Rgb kQuarter{220, 30, 30};

void paint_screen(Display* display, int width, int height, Rgb quarter = kQuarter) {
  test_support::paint_screen(display, width, height, {.background = kBackground, .quarter = quarter});
}

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;
constexpr std::uint32_t kLongestFrameSide = 1366;

TEST(EndToEnd, ViewerSeesTheNodeScreenAndMovesItsPointerThroughTheRelay) {
  platform::testing::Xvfb xvfb(kScreenWidth, kScreenHeight);
  Display* display = xvfb.open();
  paint_screen(display, kScreenWidth, kScreenHeight);
  TempDir dir;

  ServerUnderTest server(HV_SERVER_BINARY, dir.path());
  ASSERT_TRUE(server.start()) << server.child().describe();
  const auto http_port = std::optional(server.http_port());

  const auto node = start_node_daemon(HV_CLIENT_BINARY, server, xvfb.name(), dir.path(), "daemon", "e2e-node");
  Child& daemon = *node;
  ASSERT_GT(daemon.pid(), 0);
  const auto id = wait_for_remote_id(daemon);
  ASSERT_TRUE(id) << daemon.describe();
  const std::uint64_t remote_id = *id;
  const std::string id_text = std::to_string(remote_id);

  // The node registers itself; the server then reports it online, by name.
  ASSERT_TRUE(server.wait_until_online(remote_id)) << daemon.describe();
  const auto reply = http_request(*http_port, "GET", "/v1/nodes/status/" + id_text);
  const auto status = api::read_body<api::NodeStatusHttpResponse>(reply.body);
  ASSERT_TRUE(status) << reply.body;
  EXPECT_EQ(status->display_name, "e2e-node");

  // The relay pairs a viewer only with a host already waiting; the agent comes
  // back a few seconds after a connection that found nobody, so try again,
  // each time with a new session code from connect-id, as the desktop app
  // asks for one before opening the relay: a code is good for one connection.
  ASSERT_TRUE(server.child().wait_for_line(fmt::format("relay: host {} waiting for a peer", remote_id)))
      << server.child().describe() << daemon.describe();
  transport::WebSocketTransport viewer;
  const auto frame =
      connect_for_frame(viewer, remote_id, viewer_attempts(server, HV_CLIENT_BINARY, remote_id, dir.path()));
  ASSERT_TRUE(frame) << server.child().describe() << daemon.describe();

  // The picture is the screen shrunk to the longest side the agent sends.
  EXPECT_EQ(frame->width, kLongestFrameSide);
  EXPECT_NEAR(frame->height, double{kScreenHeight} * kLongestFrameSide / kScreenWidth, 1.0);
  ASSERT_GE(frame->jpeg.size(), 4u);
  EXPECT_EQ(frame->jpeg[0], 0xFF);
  EXPECT_EQ(frame->jpeg[1], 0xD8);
  const auto rgb = decode_rgb(*frame);
  ASSERT_FALSE(rgb.empty());
  EXPECT_TRUE(pixel_near(rgb, frame->width, frame->width / 4, frame->height / 4, kQuarter));
  EXPECT_TRUE(pixel_near(rgb, frame->width, frame->width * 3 / 4, frame->height * 3 / 4, kBackground));
  const auto later = next_frame(viewer);
  ASSERT_TRUE(later) << daemon.describe();
  EXPECT_GT(later->sequence, frame->sequence);
  EXPECT_EQ(later->width, frame->width);
  EXPECT_EQ(later->height, frame->height);

  // Positions are in picture pixels; the pointer lands on the matching screen
  // pixel. Two points, neither the centre where Xvfb starts the pointer.
  const Pointer targets[] = {{static_cast<int>(frame->width) / 4, static_cast<int>(frame->height) / 3},
                             {static_cast<int>(frame->width) - 10, static_cast<int>(frame->height) - 5}};
  std::uint64_t message_number = 0;
  for (const auto& target : targets) {
    const Pointer expected{static_cast<int>(std::int64_t{target.x} * kScreenWidth / frame->width),
                           static_cast<int>(std::int64_t{target.y} * kScreenHeight / frame->height)};
    ASSERT_TRUE(send_input(viewer, message_number,
                           protocol::InputMessage{protocol::input::MoveMouse{target.x, target.y}}));
    EXPECT_TRUE(pointer_arrives(display, expected, 1)) << "\n" << daemon.describe();
  }

  EXPECT_TRUE(viewer.disconnect());
  EXPECT_TRUE(daemon.running()) << daemon.describe();
  EXPECT_TRUE(server.child().running()) << server.child().describe();
  daemon.stop();
  server.child().stop();
  // Sanitizer builds report faults of the programs on their standard error.
  for (const Child* child : {&daemon, &server.child()}) {
    EXPECT_EQ(child->err().find("Sanitizer"), std::string::npos) << child->err();
    EXPECT_EQ(child->err().find("runtime error"), std::string::npos) << child->err();
  }
  XCloseDisplay(display);
}

// A screen, a server and a node daemon whose path to the relay runs through a
// forwarder the test holds: one that counts what the node sends, and can die
// without a word as a NAT that forgets an idle flow does.
class NodeBehindForwarder : public ::testing::Test {
 protected:
  void park(const std::string& name, Environment extra = {}) {
    display_ = xvfb_.open();
    paint_screen(display_, kScreenWidth, kScreenHeight);
    ASSERT_TRUE(server_.start()) << server_.child().describe();
    path_.emplace("127.0.0.2", server_.relay_port());
    node_ = start_node_daemon(HV_CLIENT_BINARY, server_, xvfb_.name(), dir_.path(), "daemon", name,
                              fmt::format("ws://127.0.0.1:{}/v1/relay", path_->port()), std::move(extra));
    const auto id = wait_for_remote_id(*node_);
    ASSERT_TRUE(id) << node_->describe();
    remote_id_ = *id;
    ASSERT_TRUE(server_.child().wait_for_line(fmt::format("relay: host {} waiting for a peer", remote_id_)))
        << server_.child().describe() << node_->describe();
    ASSERT_TRUE(node_->wait_for_line("host agent: waiting for a viewer", {.next = true})) << node_->describe();
  }

  void TearDown() override {
    if (node_) node_->stop();
    server_.child().stop();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  platform::testing::Xvfb xvfb_{kScreenWidth, kScreenHeight};
  Display* display_ = nullptr;
  TempDir dir_;
  ServerUnderTest server_{HV_SERVER_BINARY, dir_.path()};
  std::optional<CountingProxy> path_;
  std::unique_ptr<Child> node_;
  std::uint64_t remote_id_ = 0;
};

TEST_F(NodeBehindForwarder, AParkedNodeSendsNothingUntilAViewerPairsAndThenSendsACurrentPicture) {
  park("idle-node");
  if (HasFatalFailure()) return;
  auto& server = server_;
  auto& to_relay = *path_;
  Child& daemon = *node_;
  Display* display = display_;
  const std::uint64_t remote_id = remote_id_;
  const auto& dir = dir_;

  // Ten seconds parked: nothing beyond the opening request, on the same
  // connection. What was sent by the time it parked is counted apart: on a
  // loaded machine a first connect may time out and be made again before
  // the node parks, and the ten seconds may take in a liveness Ping of each
  // side (a few bytes each).
  const std::uint64_t opening_bytes = to_relay.bytes_to_upstream();
  const std::size_t connections = to_relay.answered_connections();
  std::this_thread::sleep_for(10s);
  constexpr std::uint64_t kFewHundredBytes = 512;
  constexpr std::uint64_t kTwoPingsAndPongs = 4 * 11;
  EXPECT_LE(opening_bytes, connections * kFewHundredBytes);
  EXPECT_LE(to_relay.bytes_to_upstream() - opening_bytes, kTwoPingsAndPongs);
  EXPECT_EQ(to_relay.answered_connections(), connections);
  EXPECT_EQ(daemon.out().find("host agent: viewer connected"), std::string::npos) << daemon.describe();

  // The screen changes just before a viewer pairs: its first picture is the
  // first capture after pairing, showing the change.
  constexpr Rgb kChanged{40, 200, 60};
  paint_screen(display, kScreenWidth, kScreenHeight, kChanged);
  transport::WebSocketTransport viewer;
  const auto frame =
      connect_for_frame(viewer, remote_id, viewer_attempts(server, HV_CLIENT_BINARY, remote_id, dir.path()));
  ASSERT_TRUE(frame) << server.child().describe() << daemon.describe();
  EXPECT_EQ(frame->sequence, 1u);
  const auto rgb = decode_rgb(*frame);
  ASSERT_FALSE(rgb.empty());
  EXPECT_TRUE(pixel_near(rgb, frame->width, frame->width / 4, frame->height / 4, kChanged));
  EXPECT_TRUE(daemon.wait_for_line("host agent: viewer connected")) << daemon.describe();
  EXPECT_TRUE(viewer.disconnect());
}

TEST_F(NodeBehindForwarder, AHostWhosePathDiesSilentlyParksAgainAndItsNextViewerGetsACurrentPicture) {
  // The node pings every two seconds, so it gives the path up after 5 s of
  // silence (room for a loaded machine between a ping and its answer).
  park("path-node", {{"HARBORVALE_RELAY_PING_SECONDS", "2"}});
  if (HasFatalFailure()) return;
  auto& server = server_;
  auto& path = *path_;
  Child& daemon = *node_;
  Display* display = display_;
  const std::uint64_t remote_id = remote_id_;
  const auto& dir = dir_;

  // A working path: the relay answers the pings, and three deadlines later
  // the host is still on its first connection.
  const std::size_t connections = path.answered_connections();
  std::this_thread::sleep_for(16s);
  EXPECT_EQ(path.answered_connections(), connections);
  EXPECT_EQ(daemon.err().find("host agent: session ended"), std::string::npos) << daemon.describe();

  path.stall_open_connections();
  EXPECT_TRUE(daemon.wait_for_line("host agent: IO error: nothing received from the relay for 5 s",
                                   {.stream = Stream::Err, .limit = 30s}))
      << daemon.describe();
  EXPECT_TRUE(daemon.wait_for_line("host agent: session ended: relay connection closed",
                                   {.stream = Stream::Err, .limit = 10s}))
      << daemon.describe();
  // After its usual pause it parks again, on a fresh connection.
  ASSERT_TRUE(daemon.wait_for_line("host agent: waiting for a viewer", {.next = true, .limit = 30s}))
      << daemon.describe();
  EXPECT_GT(path.answered_connections(), connections);

  // The viewer that pairs now gets today's screen from the new connection.
  constexpr Rgb kChanged{40, 200, 60};
  paint_screen(display, kScreenWidth, kScreenHeight, kChanged);
  transport::WebSocketTransport viewer;
  const auto frame =
      connect_for_frame(viewer, remote_id, viewer_attempts(server, HV_CLIENT_BINARY, remote_id, dir.path()));
  ASSERT_TRUE(frame) << server.child().describe() << daemon.describe();
  const auto rgb = decode_rgb(*frame);
  ASSERT_FALSE(rgb.empty());
  EXPECT_TRUE(pixel_near(rgb, frame->width, frame->width / 4, frame->height / 4, kChanged));

  EXPECT_TRUE(viewer.disconnect());
  daemon.stop();
  server.child().stop();
  for (const Child* child : {&daemon, &server.child()}) {
    EXPECT_EQ(child->err().find("Sanitizer"), std::string::npos) << child->err();
  }
}

// The README's nginx site in front of the server, as a deployment runs it but
// in plain HTTP (the client trusts only public certificates), with a second
// access log in Debian's own format, which writes the whole request line.
class NginxSite {
 public:
  NginxSite(const fs::path& dir, std::uint16_t http_port, std::uint16_t relay_port) : dir_(dir) {
    const std::string readme_site = read_file(fs::path(HARBORVALE_SOURCE_DIR) / "deploy" / "nginx-harborvale.conf");
    fs::create_directories(dir_);
    // A port found free may be taken before nginx binds it; then try another.
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
      port_ = free_port();
      std::string site = readme_site;
      const auto replace = [&site](const std::string& from, const std::string& to) {
        const auto at = site.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) site.replace(at, from.size(), to);
      };
      replace("listen 443 ssl;", fmt::format("listen 127.0.0.1:{};", port_));
      replace("listen [::]:443 ssl;", fmt::format("listen [::1]:{};", port_));
      replace("ssl_certificate     /etc/ssl/certs/harborvale.pem;", "");
      replace("ssl_certificate_key /etc/ssl/private/harborvale.key;", "");
      replace("access_log /var/log/nginx/access.log harborvale;",
              fmt::format("access_log {} harborvale;\n    access_log {};", (dir_ / "access.log").string(),
                          (dir_ / "requests.log").string()));
      replace("/var/log/nginx/error.log", (dir_ / "error.log").string());
      replace("http://127.0.0.1:7878", fmt::format("http://127.0.0.1:{}", http_port));
      replace("http://127.0.0.1:7879", fmt::format("http://127.0.0.2:{}", relay_port));
      std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\npid " << (dir_ / "nginx.pid").string()
                                         << ";\nevents {}\nhttp {\n"
                                         << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
                                         << "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n"
                                         << "  fastcgi_temp_path " << (dir_ / "fastcgi").string() << ";\n"
                                         << "  uwsgi_temp_path " << (dir_ / "uwsgi").string() << ";\n"
                                         << "  scgi_temp_path " << (dir_ / "scgi").string() << ";\n"
                                         << site << "\n}\n";
      auto child = std::make_unique<Child>(
          "/usr/sbin/nginx",
          std::vector<std::string>{"-p", dir_.string() + "/", "-c", (dir_ / "nginx.conf").string(), "-e",
                                   (dir_ / "startup.log").string()},
          Environment{}, dir_, "nginx");
      const auto listening = poll_until([&]() -> std::optional<bool> {
        if (!child->running()) return false;
        if (listening_port(child->pid(), "0100007F") == port_) return true;
        return std::nullopt;
      });
      if (listening.value_or(false)) child_ = std::move(child);
    }
  }

  bool running() const { return child_ != nullptr; }
  std::string relay_url() const { return fmt::format("ws://127.0.0.1:{}/v1/relay", port_); }
  std::string logs() const {
    return read_file(dir_ / "access.log") + read_file(dir_ / "requests.log") + read_file(dir_ / "error.log");
  }
  std::string requests() const { return read_file(dir_ / "requests.log"); }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

TEST(EndToEnd, ThroughTheReadmeNginxSiteNoRequestLineCarriesASecretOrATicket) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it)";
  platform::testing::Xvfb xvfb(kScreenWidth, kScreenHeight);
  Display* display = xvfb.open();
  paint_screen(display, kScreenWidth, kScreenHeight);
  TempDir dir;

  ServerUnderTest server(HV_SERVER_BINARY, dir.path());
  ASSERT_TRUE(server.start()) << server.child().describe();
  NginxSite nginx(dir.path() / "nginx", server.http_port(), server.relay_port());
  ASSERT_TRUE(nginx.running());
  const auto node = start_node_daemon(HV_CLIENT_BINARY, server, xvfb.name(), dir.path(), "daemon", "proxied-node",
                                      nginx.relay_url());
  Child& daemon = *node;
  const auto id = wait_for_remote_id(daemon);
  ASSERT_TRUE(id) << daemon.describe();
  const std::uint64_t remote_id = *id;
  ASSERT_TRUE(server.child().wait_for_line(fmt::format("relay: host {} waiting for a peer", remote_id)))
      << server.child().describe() << daemon.describe();

  transport::WebSocketTransport viewer;
  std::vector<std::string> tickets;
  const auto attempts = viewer_attempts(server, HV_CLIENT_BINARY, remote_id, dir.path(), nginx.relay_url());
  const auto frame = connect_for_frame(viewer, remote_id, [&]() -> std::optional<ViewerAttempt> {
    auto attempt = attempts();
    if (attempt) tickets.push_back(attempt->ticket);
    return attempt;
  });
  ASSERT_TRUE(frame) << server.child().describe() << daemon.describe();
  EXPECT_TRUE(viewer.disconnect());
  daemon.stop();

  // nginx writes a WebSocket's line when the connection ends.
  const std::string host_line = fmt::format("\"GET /v1/relay?role=host&remote_id={} HTTP/1.1\" 101", remote_id);
  const std::string viewer_line = fmt::format("\"GET /v1/relay?role=client&remote_id={} HTTP/1.1\" 101", remote_id);
  EXPECT_TRUE(poll_until([&]() -> std::optional<bool> {
    const auto requests = nginx.requests();
    if (requests.find(host_line) != std::string::npos && requests.find(viewer_line) != std::string::npos) return true;
    return std::nullopt;
  }).value_or(false))
      << nginx.requests();
  const std::string logs = nginx.logs();
  EXPECT_EQ(logs.find("node_secret"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("session="), std::string::npos) << logs;
  ASSERT_FALSE(tickets.empty());
  for (const auto& ticket : tickets) EXPECT_EQ(logs.find(ticket), std::string::npos) << logs;
  server.child().stop();
  XCloseDisplay(display);
}

}  // namespace
}  // namespace harborvale::end_to_end
