// The host agent's per-frame work on the real screen: capture (X11 on Linux,
// GDI on Windows), nearest-neighbour scale and JPEG at the agent's quality,
// with buffers reused as the agent reuses them. The same source is built for
// both platforms; scripts/bench-wine runs both on one Xvfb screen.
//
//   frame_pipeline_bench [frames]   prints one line of per-frame figures

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harborvale/agent/frame_scaling.hpp"
#include "harborvale/agent/host_agent.hpp"
#include "harborvale/capture/jpeg.hpp"
#include "harborvale/capture/screen_capture.hpp"

namespace {

// CPU time of this process (user and system), in milliseconds.
double cpu_ms() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto ticks = [](FILETIME t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 10'000.0;
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](timeval t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
#endif
}

struct Span {
  double wall_ms = 0;
  double cpu_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace harborvale;
  const int frames = argc > 1 ? std::atoi(argv[1]) : 50;
  if (frames <= 0) return 2;
  capture::ScreenCapturer capturer;
  capture::RawFrame raw;
  std::vector<std::uint8_t> scaled;
  Span grab, encode;
  std::size_t bytes = 0;
  agent::FrameSize size;
  // One frame first, outside the figures: it sets up the platform's resources.
  for (int i = -1; i < frames; ++i) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_ms();
    if (auto captured = capturer.capture(raw); !captured) {
      fmt::print(stderr, "capture failed: {}\n", captured.error().display());
      return 1;
    }
    const auto wall1 = std::chrono::steady_clock::now();
    const double cpu1 = cpu_ms();
    const float scale = agent::frame_scale(raw.width, raw.height);
    size = scale == 0 ? agent::FrameSize{raw.width, raw.height} : agent::scaled_size(raw.width, raw.height, scale);
    if (scale == 0) scaled = raw.rgba;
    else agent::scale_nearest(raw, scale, size, scaled);
    auto frame = capture::Frame::create(size.width, size.height, std::move(scaled)).value();
    auto encoded = capture::encode_jpeg(frame, agent::kJpegQuality).value();
    bytes = encoded.jpeg.size();
    scaled = std::move(frame).take_rgba();
    const auto wall2 = std::chrono::steady_clock::now();
    const double cpu2 = cpu_ms();
    if (i < 0) continue;
    grab.wall_ms += std::chrono::duration<double, std::milli>(wall1 - wall0).count();
    grab.cpu_ms += cpu1 - cpu0;
    encode.wall_ms += std::chrono::duration<double, std::milli>(wall2 - wall1).count();
    encode.cpu_ms += cpu2 - cpu1;
  }
  const double n = frames;
  fmt::print("screen {}x{} -> {}x{}, {} frames: capture {:.2f} ms wall / {:.2f} ms cpu, scale+encode {:.2f} ms wall / "
             "{:.2f} ms cpu, total {:.2f} ms cpu per frame, jpeg {} bytes\n",
             raw.width, raw.height, size.width, size.height, frames, grab.wall_ms / n, grab.cpu_ms / n,
             encode.wall_ms / n, encode.cpu_ms / n, (grab.cpu_ms + encode.cpu_ms) / n, bytes);
  return 0;
}
