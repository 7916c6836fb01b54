// A node daemon sharing an Xvfb screen and a viewer behind a throttled path,
// all real processes: for each viewer path speed, the delay from a screen
// change to the viewer's picture and the bytes waiting in the server's
// sockets meanwhile. Beside each, the anchor measured in the same run: one
// frame's bytes sent through the same forwarder to a bare socket, the floor
// any relay could reach at that speed.
//
//   slow_path SERVER CLIENT [WARMUP_SECONDS] [LIMIT_SECONDS] [RATES...]
//
// Defaults: 20 s of streaming before the change, 150 s to see it, rates
// 20000, 100000 and 0 (unthrottled) bytes per second. One line of key=value
// results per rate goes to standard output.

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/test_support/files.hpp"
#include "harborvale/test_support/loopback_sockets.hpp"
#include "harborvale/test_support/process_net.hpp"
#include "harborvale/test_support/system_under_test.hpp"
#include "harborvale/test_support/throttled_forwarder.hpp"
#include "harborvale/test_support/viewer.hpp"
#include "harborvale/transport/websocket_transport.hpp"

// Xlib's macros come after the headers above.
#include "harborvale/test_support/x11_screen.hpp"

#include "harborvale/platform/testing/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace harborvale;
using namespace harborvale::test_support;

constexpr int kWidth = 1600;
constexpr int kHeight = 1000;

constexpr Rgb kBackground{30, 60, 220};
// Busy rows below the quarter, so that frames weigh what a busy desktop's do.
constexpr int kBusyRows = 96;

void paint(Display* display, Rgb quarter) {
  paint_screen(display, kWidth, kHeight, {.background = kBackground, .quarter = quarter, .busy_band_height = kBusyRows});
}

bool quarter_is(const protocol::VideoFrameMessage& frame, Rgb colour) {
  const auto rgb = decode_rgb(frame);
  return !rgb.empty() && pixel_near(rgb, frame.width, frame.width / 4, frame.height / 4, colour);
}

// Milliseconds to pass `bytes` from a plain socket through a forwarder of
// `rate` to a bare socket that reads everything.
double floor_ms(std::size_t rate, std::size_t bytes) {
  std::uint16_t sink_port = 0;
  const int sink = listen_on_loopback(sink_port);
  ThrottledForwarder path("127.0.0.1", sink_port, rate);
  Clock::time_point end;
  std::thread reader([&] {
    const int fd = ::accept(sink, nullptr, nullptr);
    std::vector<char> buffer(64 * 1024);
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    end = Clock::now();
    ::close(fd);
  });
  const int client = connect_to("127.0.0.1", path.port());
  const std::vector<char> payload(bytes, 'x');
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes;) {
    const ssize_t n = ::send(client, payload.data() + sent, bytes - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  reader.join();
  ::close(client);
  ::close(sink);
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: slow_path SERVER CLIENT [WARMUP_SECONDS] [LIMIT_SECONDS] [RATES...]\n");
    return 2;
  }
  const std::string server_binary = argv[1];
  const std::string client_binary = argv[2];
  const auto warmup = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 20);
  const auto limit = std::chrono::seconds(argc > 4 ? std::atoi(argv[4]) : 150);
  std::vector<std::size_t> rates;
  for (int i = 5; i < argc; ++i) rates.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
  if (rates.empty()) rates = {20000, 100000, 0};

  platform::testing::Xvfb xvfb(kWidth, kHeight);
  Display* display = xvfb.open();
  constexpr Rgb kFirst{220, 30, 30};
  constexpr Rgb kSecond{40, 200, 60};
  TempDir dir;
  ServerUnderTest server(server_binary, dir.path());
  if (!server.start()) {
    fmt::print(stderr, "server did not start\n{}", server.child().describe());
    return 1;
  }
  auto node = start_node_daemon(client_binary, server, xvfb.name(), dir.path(), "daemon", "slow-path-node");
  const auto id = wait_for_remote_id(*node);
  if (!id) {
    fmt::print(stderr, "no remote ID\n{}", node->describe());
    return 1;
  }

  for (const std::size_t rate : rates) {
    paint(display, kFirst);
    ThrottledForwarder path("127.0.0.2", server.relay_port(), rate);
    transport::WebSocketTransport viewer;
    const auto first = connect_for_frame(
        viewer, *id,
        viewer_attempts(server, client_binary, *id, dir.path(), fmt::format("ws://127.0.0.1:{}/v1/relay", path.port())));
    if (!first) {
      fmt::print("rate={} result=no_first_frame\n", rate);
      continue;
    }
    // Frames as they come: their sizes, and when the change first shows.
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    std::optional<Clock::time_point> seen_second;
    std::atomic<bool> ended = false, stop = false;
    std::thread reader([&] {
      while (!stop) {
        const auto frame = next_frame(viewer, 1s);
        if (!frame) {
          if (!std::holds_alternative<transport::status::Connected>(viewer.status())) break;
          continue;
        }
        const bool second = quarter_is(*frame, kSecond);
        std::lock_guard lock(mutex);
        sizes.push_back(frame->jpeg.size());
        if (second && !seen_second) seen_second = Clock::now();
      }
      ended = !stop.load();
    });
    std::vector<std::uint64_t> queued;
    const auto sample_until = [&](Clock::time_point until, bool until_seen) {
      while (Clock::now() < until && !ended) {
        queued.push_back(queued_socket_bytes(server.child().pid()));
        if (until_seen) {
          std::lock_guard lock(mutex);
          if (seen_second) return;
        }
        std::this_thread::sleep_for(250ms);
      }
    };
    sample_until(Clock::now() + warmup, false);
    paint(display, kSecond);
    const auto changed = Clock::now();
    sample_until(changed + limit, true);
    stop = true;
    reader.join();
    (void)viewer.disconnect();

    std::size_t mean_frame = 0;
    std::string delay = ended ? "ended" : fmt::format(">{}", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    {
      std::lock_guard lock(mutex);
      if (!sizes.empty()) {
        std::size_t total = 0;
        for (auto s : sizes) total += s;
        mean_frame = total / sizes.size();
      }
      if (seen_second) delay = fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(*seen_second - changed).count());
    }
    std::sort(queued.begin(), queued.end());
    const std::uint64_t median = queued.empty() ? 0 : queued[queued.size() / 2];
    const std::uint64_t most = queued.empty() ? 0 : queued.back();
    fmt::print("rate={} delay_ms={} queued_median={} queued_max={} frames={} frame_bytes_mean={} floor_ms={:.0f}\n", rate,
               delay, median, most, sizes.size(), mean_frame, floor_ms(rate, std::max<std::size_t>(mean_frame, 1)));
    std::fflush(stdout);
    // The host parks again before the next viewer.
    (void)node->wait_for_line("host agent: waiting for a viewer", {.next = true, .limit = 60s});
  }
  node->stop();
  server.child().stop();
  XCloseDisplay(display);
  return 0;
}
