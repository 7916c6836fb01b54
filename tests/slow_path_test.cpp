// Sessions over slow paths, across real processes: the `server` program and a
// `client daemon` node sharing a private Xvfb screen, with a forwarder that
// passes at most a set rate each way, through small socket buffers of its
// own, on the viewer's path or on the host's. Every side pings every two
// seconds, so 20 deadlines pass in under two minutes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/protocol/messages.hpp"
#include "harborvale/relay_address/relay_ping.hpp"
#include "harborvale/test_support/child_process.hpp"
#include "harborvale/test_support/controlled_viewer.hpp"
#include "harborvale/test_support/files.hpp"
#include "harborvale/test_support/process_net.hpp"
#include "harborvale/test_support/system_under_test.hpp"
#include "harborvale/test_support/throttled_forwarder.hpp"
#include "harborvale/test_support/viewer.hpp"
#include "harborvale/transport/websocket_transport.hpp"

// Xlib defines macros (None, Bool, Status) that break headers read after it.
#include "harborvale/test_support/x11_screen.hpp"
#include "harborvale/platform/testing/xvfb.hpp"

namespace harborvale::slow_path {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;
constexpr Rgb kBackground{30, 60, 220};
constexpr Rgb kQuarter{220, 30, 30};
constexpr Rgb kChanged{40, 200, 60};
// Enough busy rows that a frame takes a few seconds at 20 KB/s.
constexpr int kBusyRows = 96;

constexpr milliseconds kPing = 2s;
constexpr milliseconds kDeadline = relay_address::relay_receive_deadline(kPing);
constexpr std::size_t kSlowPath = 20'000;  // bytes per second

std::optional<std::size_t> wait_for_count_above(const Child& child, const std::string& needle, std::size_t count,
                                                milliseconds limit) {
  return poll_until([&]() -> std::optional<std::size_t> {
    const std::size_t now = child.count_lines(needle);
    if (now > count) return now;
    return std::nullopt;
  }, limit);
}

class SlowPath : public ::testing::Test {
 protected:
  // Paints the screen, starts the server and a node daemon, the node's path
  // through a forwarder of `host_rate` when one is given, and waits for it
  // to park.
  void park(std::optional<std::size_t> host_rate) {
    display_ = xvfb_.open();
    paint({.background = kBackground, .quarter = kQuarter, .busy_band_height = kBusyRows});
    ASSERT_TRUE(server_.start()) << server_.child().describe();
    std::string relay_url;
    if (host_rate) {
      host_path_.emplace("127.0.0.2", server_.relay_port(), *host_rate);
      relay_url = fmt::format("ws://127.0.0.1:{}/v1/relay", host_path_->port());
    }
    node_ = start_node_daemon(HV_CLIENT_BINARY, server_, xvfb_.name(), dir_.path(), "daemon", "slow-node", relay_url,
                              {{"HARBORVALE_RELAY_PING_SECONDS", std::to_string(kPing / 1s)}});
    const auto id = wait_for_remote_id(*node_);
    ASSERT_TRUE(id) << node_->describe();
    remote_id_ = *id;
    ASSERT_TRUE(server_.child().wait_for_line(parked_line())) << server_.child().describe() << node_->describe();
  }

  void paint(const ScreenPaint& how) { paint_screen(display_, kScreenWidth, kScreenHeight, how); }

  std::string parked_line() const { return fmt::format("relay: host {} waiting for a peer", remote_id_); }

  // Viewer attempts through `path`, or straight to the relay.
  std::function<std::optional<ViewerAttempt>()> attempts(const ThrottledForwarder* path = nullptr) {
    return viewer_attempts(server_, HV_CLIENT_BINARY, remote_id_, dir_.path(),
                           path ? fmt::format("ws://127.0.0.1:{}/v1/relay", path->port()) : std::string());
  }

  std::string describe() { return server_.child().describe() + node_->describe(); }

  void TearDown() override {
    if (node_) node_->stop();
    server_.child().stop();
    for (const Child* child : {node_.get(), &server_.child()}) {
      if (child == nullptr) continue;
      EXPECT_EQ(child->err().find("Sanitizer"), std::string::npos) << child->err();
      EXPECT_EQ(child->err().find("runtime error"), std::string::npos) << child->err();
    }
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  platform::testing::Xvfb xvfb_{kScreenWidth, kScreenHeight};
  Display* display_ = nullptr;
  TempDir dir_;
  ServerUnderTest server_{HV_SERVER_BINARY, dir_.path(), {{"HARBORVALE_RELAY_PING_SECONDS", std::to_string(kPing / 1s)}}};
  std::optional<ThrottledForwarder> host_path_;
  std::unique_ptr<Child> node_;
  std::uint64_t remote_id_ = 0;
};

// Which path is slow, and whether the viewer is today's (pinging, through the
// client's own transport) or an older one that never pings.
struct SlowCase {
  const char* name;
  bool host_path_slow;
  bool older_viewer;
};

class SlowPathSession : public SlowPath, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowPathSession, KeepsItsSessionForTwentyDeadlinesWithFramesComingAndShowsAChangeWithinTwoFrames) {
  const SlowCase& slow = GetParam();
  park(slow.host_path_slow ? std::optional(kSlowPath) : std::nullopt);
  if (HasFatalFailure()) return;
  std::optional<ThrottledForwarder> viewer_path;
  if (!slow.host_path_slow) viewer_path.emplace("127.0.0.2", server_.relay_port(), kSlowPath);
  const auto viewer_attempts = attempts(viewer_path ? &*viewer_path : nullptr);

  // Either viewer gives frames newer than the last one seen.
  transport::WebSocketTransport today;
  std::unique_ptr<ControlledViewer> older;
  std::optional<protocol::VideoFrameMessage> frame;
  if (slow.older_viewer) {
    older = ControlledViewer::connect_for_frame(viewer_attempts, remote_id_, std::nullopt);
    if (older) frame = older->frame_after(0);
  } else {
    frame = connect_for_frame(today, remote_id_, viewer_attempts, 2 * kPatience, kPing);
  }
  ASSERT_TRUE(frame) << describe();
  const auto next = [&](std::uint64_t after) {
    return older ? older->frame_after(after) : next_frame(today);
  };
  const std::size_t ended_before = server_.child().count_lines("relay: session ended");

  std::size_t largest = frame->jpeg.size();
  std::size_t frames = 1;
  const auto until = Clock::now() + 20 * kDeadline;
  while (Clock::now() < until) {
    // A frame takes a few seconds at this speed; one within the patience
    // shows they keep coming.
    const auto later = next(frame->sequence);
    ASSERT_TRUE(later) << fmt::format("no frame after {} within {} s\n", frame->sequence, kPatience / 1s)
                       << describe();
    frame = later;
    largest = std::max(largest, frame->jpeg.size());
    ++frames;
  }
  EXPECT_EQ(server_.child().count_lines("relay: session ended"), ended_before) << describe();
  EXPECT_EQ(node_->err().find("host agent: session ended"), std::string::npos) << describe();
  if (host_path_) {
    EXPECT_EQ(host_path_->accepted_connections(), 1u) << describe();
  }
  std::cout << fmt::format("{} frames in {} s, the largest {} bytes\n", frames, 20 * kDeadline / 1s, largest);

  if (slow.host_path_slow) return;
  // What waits between the capture and the viewer stays within a frame or
  // two: a change shows within two frames' time on the path, and 5 s.
  const auto changed = Clock::now();
  const auto allowed = milliseconds(2 * largest * 1000 / kSlowPath) + 5s;
  paint({.background = kBackground, .quarter = kChanged, .busy_band_height = kBusyRows});
  bool seen = false;
  while (!seen && Clock::now() - changed < allowed) {
    const auto later = next(frame->sequence);
    ASSERT_TRUE(later) << describe();
    frame = later;
    const auto rgb = decode_rgb(*frame);
    seen = !rgb.empty() && pixel_near(rgb, frame->width, frame->width / 4, frame->height / 4, kChanged);
  }
  const auto took = duration_cast<milliseconds>(Clock::now() - changed);
  EXPECT_TRUE(seen && took <= allowed) << fmt::format("change seen: {}, after {} ms, allowed {} ms\n", seen,
                                                      took.count(), allowed.count())
                                       << describe();
  std::cout << fmt::format("the change showed after {} ms (allowed {} ms)\n", took.count(), allowed.count());
  if (!older) {
    EXPECT_TRUE(today.disconnect());
  }
}

INSTANTIATE_TEST_SUITE_P(At20KBPerSecond, SlowPathSession,
                         ::testing::Values(SlowCase{"ViewerPath", false, false}, SlowCase{"HostPath", true, false},
                                           SlowCase{"ViewerPathOlderViewerThatNeverPings", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlowPath, AFourMebibyteMessageOverA50KBPerSecondViewerPathArrivesWhole) {
  park(std::nullopt);
  if (HasFatalFailure()) return;
  // The host's clipboard holds 4 MiB of numbered lines, so a lost or
  // repeated piece shows.
  std::string text;
  for (int line = 0; text.size() < 4 * 1024 * 1024; ++line) text += fmt::format("{:09}\n", line);
  text.resize(4 * 1024 * 1024);
  const auto file = dir_.path() / "clipboard.txt";
  std::ofstream(file, std::ios::binary) << text;
  Child owner("xclip", {"-quiet", "-selection", "clipboard", "-i", file.string()}, {{"DISPLAY", xvfb_.name()}},
              dir_.path(), "xclip");
  ASSERT_TRUE(poll_until([&] {
    return run_tool("bash", {"-c", "xclip -o -selection clipboard | head -c 10 | grep -q 000000000"},
                    {{"DISPLAY", xvfb_.name()}});
  })) << owner.describe();

  ThrottledForwarder path("127.0.0.2", server_.relay_port(), 50'000);
  transport::WebSocketTransport viewer;
  ASSERT_TRUE(connect_for_frame(viewer, remote_id_, attempts(&path), 2 * kPatience, kPing)) << describe();
  ASSERT_TRUE(viewer.send(protocol::ControlMessage{protocol::RequestEnvelope{
      protocol::MessageId::unchecked("1"), protocol::ProtocolKind::ClipboardPull,
      protocol::ControlRequest{protocol::request::ClipboardPull{}}}}));
  // 84 s at full speed, with frames beside it.
  const auto started = Clock::now();
  const auto answer = next_response(viewer, protocol::ProtocolKind::ClipboardPull, 300s);
  ASSERT_TRUE(answer) << describe();
  const auto* clipboard = std::get_if<protocol::response::ClipboardText>(&*answer);
  ASSERT_TRUE(clipboard && clipboard->text) << describe();
  EXPECT_EQ(clipboard->text->size(), text.size());
  EXPECT_TRUE(*clipboard->text == text);
  std::cout << fmt::format("4 MiB arrived after {} s\n", duration_cast<milliseconds>(Clock::now() - started).count() / 1000.0);
  EXPECT_EQ(server_.child().count_lines("relay: session ended"), 0u) << describe();
  EXPECT_TRUE(viewer.disconnect());
  owner.stop();
}

TEST_F(SlowPath, AViewerThatPingsButStopsReadingIsEndedWithinTwoDeadlinesAndItsHostParksEveryTime) {
  park(std::nullopt);
  if (HasFatalFailure()) return;
  const pid_t relay = server_.child().pid();
  const std::size_t descriptors = open_descriptors(relay);
  // More times than the node's remote ID has host places, so a place kept
  // by a stuck pair would show. Every stuck viewer stays connected to the
  // end, reading nothing and pinging on: only the relay can let them go.
  constexpr int kRounds = 5;
  std::vector<std::unique_ptr<ThrottledForwarder>> paths;
  std::vector<std::unique_ptr<ControlledViewer>> viewers;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    paths.push_back(std::make_unique<ThrottledForwarder>("127.0.0.2", server_.relay_port(), 0));
    viewers.push_back(ControlledViewer::connect_for_frame(attempts(paths.back().get()), remote_id_, 1s));
    ASSERT_TRUE(viewers.back()) << describe();
    const std::size_t ended = server_.child().count_lines("relay: session ended");
    const std::size_t parked = server_.child().count_lines(parked_line());
    const auto stopped = Clock::now();
    viewers.back()->stop_reading();
    // Its buffers fill within a second or two; room beyond two deadlines for
    // a loaded machine, far short of forever.
    EXPECT_TRUE(wait_for_count_above(server_.child(), "relay: session ended", ended, 2 * kDeadline + 10s))
        << describe();
    std::cout << fmt::format("round {}: ended after {} ms\n", round,
                             duration_cast<milliseconds>(Clock::now() - stopped).count());
    ASSERT_TRUE(wait_for_count_above(server_.child(), parked_line(), parked, kPatience)) << describe();
  }
  const auto back = poll_until([&] { return open_descriptors(relay) <= descriptors; });
  EXPECT_TRUE(back) << fmt::format("the relay holds {} descriptors, {} before\n", open_descriptors(relay),
                                   descriptors);
  std::cout << fmt::format("bytes waiting in the relay's sockets at the end: {}\n", queued_socket_bytes(relay));
}

}  // namespace
}  // namespace harborvale::slow_path
