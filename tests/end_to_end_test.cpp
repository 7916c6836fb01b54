// The whole system across real processes: the `server` program, a `client
// daemon` node sharing the screen of a private Xvfb, and a viewer that asks the
// server for the node and then talks to it through the relay.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/api/body_json.hpp"
#include "harborvale/api/node_bodies.hpp"
#include "harborvale/protocol/messages.hpp"
#include "harborvale/transport/websocket_transport.hpp"

#include <turbojpeg.h>

// Xlib defines macros (None, Bool, Status) that break headers read after it.
#include <X11/Xlib.h>

#include "harborvale/platform/testing/xvfb.hpp"
#include "harborvale/test_support/child_process.hpp"
#include "harborvale/test_support/process_net.hpp"
#include "harborvale/test_support/system_under_test.hpp"

namespace harborvale::end_to_end {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Child;
using test_support::http_request;
using test_support::kPatience;
using test_support::poll_until;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

struct Pointer {
  int x = 0;
  int y = 0;
  bool operator==(const Pointer&) const = default;
};

Pointer pointer_position(Display* display) {
  Window root, child;
  int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &window_x, &window_y, &mask);
  return {root_x, root_y};
}

// The next video frame from the host, skipping the other events; nullopt when
// the connection ends or none comes in time.
std::optional<protocol::VideoFrameMessage> next_frame(transport::WebSocketTransport& viewer,
                                                      std::chrono::milliseconds limit = kPatience) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto event = viewer.try_recv();
    if (!event) return std::nullopt;
    if (!*event) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    if (auto* message = std::get_if<transport::event::Message>(&**event)) {
      if (auto* frame = std::get_if<protocol::VideoFrameEnvelope>(&message->message)) return frame->payload;
    } else if (!std::holds_alternative<transport::event::Connected>(**event)) {
      return std::nullopt;  // disconnected or failed
    }
  }
  return std::nullopt;
}

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// The screen's background and the rectangle over its top-left quarter.
constexpr Rgb kBackground{30, 60, 220};
constexpr Rgb kQuarter{220, 30, 30};

unsigned long pixel_of(Rgb colour) {
  return (static_cast<unsigned long>(colour.red) << 16) | (static_cast<unsigned long>(colour.green) << 8) |
         static_cast<unsigned long>(colour.blue);
}

void paint_screen(Display* display, int width, int height) {
  const Window root = DefaultRootWindow(display);
  XSetWindowBackground(display, root, pixel_of(kBackground));
  XClearWindow(display, root);
  GC gc = XCreateGC(display, root, 0, nullptr);
  XSetForeground(display, gc, pixel_of(kQuarter));
  XFillRectangle(display, root, gc, 0, 0, static_cast<unsigned>(width / 2), static_cast<unsigned>(height / 2));
  XFreeGC(display, gc);
  XSync(display, False);
}

// The picture as RGB rows, or empty when it is no JPEG of the stated size.
std::vector<std::uint8_t> decode_rgb(const protocol::VideoFrameMessage& frame) {
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  std::vector<std::uint8_t> rgb;
  if (tjDecompressHeader3(decoder, frame.jpeg.data(), static_cast<unsigned long>(frame.jpeg.size()), &width,
                          &height, &subsampling, &colourspace) == 0 &&
      width == static_cast<int>(frame.width) && height == static_cast<int>(frame.height)) {
    rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    if (tjDecompress2(decoder, frame.jpeg.data(), static_cast<unsigned long>(frame.jpeg.size()), rgb.data(), width,
                      0, height, TJPF_RGB, 0) != 0) {
      rgb.clear();
    }
  }
  tjDestroy(decoder);
  return rgb;
}

// Whether the decoded pixel at (x, y) is `colour`, give or take what JPEG
// at the agent's quality changes.
testing::AssertionResult pixel_near(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t x,
                                    std::uint32_t y, Rgb colour) {
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  const Rgb seen{rgb.at(at), rgb.at(at + 1), rgb.at(at + 2)};
  constexpr int kTolerance = 40;
  if (std::abs(seen.red - colour.red) <= kTolerance && std::abs(seen.green - colour.green) <= kTolerance &&
      std::abs(seen.blue - colour.blue) <= kTolerance) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << fmt::format("pixel ({}, {}) is ({}, {}, {}), expected ({}, {}, {})", x, y,
                                                    seen.red, seen.green, seen.blue, colour.red, colour.green,
                                                    colour.blue);
}

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;
constexpr std::uint32_t kLongestFrameSide = 1366;

TEST(EndToEnd, ViewerSeesTheNodeScreenAndMovesItsPointerThroughTheRelay) {
  platform::testing::Xvfb xvfb(kScreenWidth, kScreenHeight);
  Display* display = xvfb.open();
  paint_screen(display, kScreenWidth, kScreenHeight);
  TempDir dir;

  test_support::ServerUnderTest system_server(HV_SERVER_BINARY, dir.path());
  ASSERT_TRUE(system_server.start()) << system_server.child().describe();
  Child& server = system_server.child();
  const std::uint16_t http_port = system_server.http_port();
  const std::string relay_url = system_server.relay_url();

  const auto node = test_support::start_node_daemon(HV_CLIENT_BINARY, system_server, xvfb.name(), dir.path(),
                                                    "daemon", "e2e-node");
  Child& daemon = *node;
  const auto node_id = test_support::wait_for_remote_id(daemon);
  ASSERT_TRUE(node_id) << daemon.describe();
  const std::uint64_t remote_id = *node_id;
  const std::string id_text = std::to_string(remote_id);

  // The node registers itself; the server then reports it online.
  const bool online = poll_until([&] {
    const auto reply = http_request(http_port, "GET", "/v1/nodes/status/" + id_text);
    if (reply.status != 200) return false;
    const auto status = api::read_body<api::NodeStatusHttpResponse>(reply.body);
    return status && status->online && status->remote_id == remote_id && status->display_name == "e2e-node";
  });
  ASSERT_TRUE(online) << daemon.describe();

  // The viewer asks to connect with connect-id, as the desktop app does
  // before opening the relay, and presents the session code it printed.
  fs::create_directories(dir.path() / "viewer-appdata");
  int viewers = 0;
  const auto session_code = [&]() -> std::optional<std::string> {
    Child connect(HV_CLIENT_BINARY, {"connect-id", id_text},
                  {{"APPDATA", (dir.path() / "viewer-appdata").string()},
                   {"HARBORVALE_SERVER_URL", fmt::format("http://127.0.0.1:{}", http_port)}},
                  dir.path(), fmt::format("connect-{}", ++viewers));
    const auto line = connect.wait_for_line("Session code: ");
    EXPECT_TRUE(line) << connect.describe();
    EXPECT_NE(connect.out().find("Conexao: ok\n"), std::string::npos) << connect.describe();
    if (!line) return std::nullopt;
    return line->substr(std::string("Session code: ").size());
  };

  // The relay pairs a viewer only with a host already waiting; the agent comes
  // back a few seconds after a connection that found nobody, so try again,
  // each time with a new session code: a code is good for one connection.
  ASSERT_TRUE(server.wait_for_line(fmt::format("relay: host {} waiting for a peer", remote_id)))
      << server.describe() << daemon.describe();
  transport::WebSocketTransport viewer;
  std::optional<protocol::VideoFrameMessage> frame;
  const auto deadline = Clock::now() + 2 * kPatience;
  while (!frame && Clock::now() < deadline) {
    const auto code = session_code();
    ASSERT_TRUE(code);
    if (viewer.connect(fmt::format("{}?role=client&remote_id={}&session={}", relay_url, remote_id, *code))) {
      frame = next_frame(viewer);
    }
    if (!frame) {
      (void)viewer.disconnect();
      std::this_thread::sleep_for(500ms);
    }
  }
  ASSERT_TRUE(frame) << server.describe() << daemon.describe();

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
    protocol::ControlMessage move{protocol::RequestEnvelope{
        protocol::MessageId::unchecked(std::to_string(++message_number)), protocol::ProtocolKind::InputEvent,
        protocol::ControlRequest{protocol::InputMessage{protocol::input::MoveMouse{target.x, target.y}}}}};
    ASSERT_TRUE(viewer.send(std::move(move)));
    const bool arrived = poll_until([&] {
      const Pointer now = pointer_position(display);
      return std::abs(now.x - expected.x) <= 1 && std::abs(now.y - expected.y) <= 1;
    });
    const Pointer now = pointer_position(display);
    EXPECT_TRUE(arrived) << "pointer at " << now.x << "," << now.y << ", expected " << expected.x << ","
                         << expected.y << "\n"
                         << daemon.describe();
  }

  EXPECT_TRUE(viewer.disconnect());
  EXPECT_TRUE(daemon.running()) << daemon.describe();
  EXPECT_TRUE(server.running()) << server.describe();
  daemon.stop();
  server.stop();
  // Sanitizer builds report faults of the programs on their standard error.
  for (const Child* child : {&daemon, &server}) {
    EXPECT_EQ(child->err().find("Sanitizer"), std::string::npos) << child->err();
    EXPECT_EQ(child->err().find("runtime error"), std::string::npos) << child->err();
  }
  XCloseDisplay(display);
}

}  // namespace
}  // namespace harborvale::end_to_end
