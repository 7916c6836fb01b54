// The whole system across real processes: the `server` program, a `client
// daemon` node sharing the screen of a private Xvfb, and a viewer that asks the
// server for the node and then talks to it through the relay.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "harborvale/api/body_json.hpp"
#include "harborvale/api/node_bodies.hpp"
#include "harborvale/protocol/messages.hpp"
#include "harborvale/test_support/child_process.hpp"
#include "harborvale/test_support/counting_proxy.hpp"
#include "harborvale/test_support/system_under_test.hpp"
#include "harborvale/test_support/process_net.hpp"
#include "harborvale/test_support/viewer.hpp"
#include "harborvale/test_support/x11_pointer.hpp"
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

unsigned long pixel_of(Rgb colour) {
  return (static_cast<unsigned long>(colour.red) << 16) | (static_cast<unsigned long>(colour.green) << 8) |
         static_cast<unsigned long>(colour.blue);
}

void paint_screen(Display* display, int width, int height, Rgb quarter = kQuarter) {
  const Window root = DefaultRootWindow(display);
  XSetWindowBackground(display, root, pixel_of(kBackground));
  XClearWindow(display, root);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetForeground(display, gc, pixel_of(quarter));
  XFillRectangle(display, root, gc, 0, 0, static_cast<unsigned>(width / 2), static_cast<unsigned>(height / 2));
  XFreeGC(display, gc);
  XSync(display, False);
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
  const std::string relay_url = server.relay_url();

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
  int viewers = 0;
  const auto frame = connect_for_frame(viewer, remote_id, [&]() -> std::optional<std::string> {
    const auto code = server.session_code(HV_CLIENT_BINARY, remote_id, dir.path(), ++viewers);
    if (!code) return std::nullopt;
    return fmt::format("{}?role=client&remote_id={}&session={}", relay_url, remote_id, *code);
  });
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

TEST(EndToEnd, AParkedNodeSendsNothingUntilAViewerPairsAndThenSendsACurrentPicture) {
  platform::testing::Xvfb xvfb(kScreenWidth, kScreenHeight);
  Display* display = xvfb.open();
  paint_screen(display, kScreenWidth, kScreenHeight);
  TempDir dir;

  ServerUnderTest server(HV_SERVER_BINARY, dir.path());
  ASSERT_TRUE(server.start()) << server.child().describe();
  // The node reaches the relay through a forwarder that counts what it sends.
  CountingProxy to_relay("127.0.0.2", server.relay_port());
  const auto node = start_node_daemon(HV_CLIENT_BINARY, server, xvfb.name(), dir.path(), "daemon", "idle-node",
                                      fmt::format("ws://127.0.0.1:{}/v1/relay", to_relay.port()));
  Child& daemon = *node;
  const auto id = wait_for_remote_id(daemon);
  ASSERT_TRUE(id) << daemon.describe();
  const std::uint64_t remote_id = *id;
  ASSERT_TRUE(server.child().wait_for_line(fmt::format("relay: host {} waiting for a peer", remote_id)))
      << server.child().describe() << daemon.describe();
  ASSERT_TRUE(daemon.wait_for_line("host agent: waiting for a viewer")) << daemon.describe();

  // Ten seconds parked: the opening request and nothing more.
  std::this_thread::sleep_for(10s);
  constexpr std::uint64_t kFewHundredBytes = 512;
  EXPECT_LE(to_relay.bytes_to_upstream(), kFewHundredBytes);
  EXPECT_EQ(to_relay.answered_connections(), 1u);
  EXPECT_EQ(daemon.out().find("host agent: viewer connected"), std::string::npos) << daemon.describe();

  // The screen changes just before a viewer pairs: its first picture is the
  // first capture after pairing, showing the change.
  constexpr Rgb kChanged{40, 200, 60};
  paint_screen(display, kScreenWidth, kScreenHeight, kChanged);
  transport::WebSocketTransport viewer;
  int viewers = 0;
  const auto frame = connect_for_frame(viewer, remote_id, [&]() -> std::optional<std::string> {
    const auto code = server.session_code(HV_CLIENT_BINARY, remote_id, dir.path(), ++viewers);
    if (!code) return std::nullopt;
    return fmt::format("{}?role=client&remote_id={}&session={}", server.relay_url(), remote_id, *code);
  });
  ASSERT_TRUE(frame) << server.child().describe() << daemon.describe();
  EXPECT_EQ(frame->sequence, 1u);
  const auto rgb = decode_rgb(*frame);
  ASSERT_FALSE(rgb.empty());
  EXPECT_TRUE(pixel_near(rgb, frame->width, frame->width / 4, frame->height / 4, kChanged));
  EXPECT_TRUE(daemon.wait_for_line("host agent: viewer connected")) << daemon.describe();

  EXPECT_TRUE(viewer.disconnect());
  daemon.stop();
  server.child().stop();
  XCloseDisplay(display);
}

}  // namespace
}  // namespace harborvale::end_to_end
