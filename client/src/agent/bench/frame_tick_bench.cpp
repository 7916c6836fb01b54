// The agent's per-frame work after the capture: scaling a 1920 x 1080 picture
// to 1366 x 768 and encoding it at the agent's quality, with buffers reused as
// the agent reuses them.
#include <benchmark/benchmark.h>

#include "harborvale/agent/frame_scaling.hpp"
#include "harborvale/agent/host_agent.hpp"
#include "harborvale/capture/jpeg.hpp"

namespace {

harborvale::capture::RawFrame desktop_like(std::uint32_t w, std::uint32_t h) {
  harborvale::capture::RawFrame frame{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &frame.rgba[(std::size_t{y} * w + x) * 4];
      // Flat panels with some text-like detail, as on a desktop.
      const bool detail = (x / 7 + y / 13) % 5 == 0;
      p[0] = static_cast<std::uint8_t>(detail ? 20 : 230 - y / 8);
      p[1] = static_cast<std::uint8_t>(detail ? 20 : 235 - x / 16);
      p[2] = static_cast<std::uint8_t>(detail ? 30 : 240);
    }
  }
  return frame;
}

void BM_ScaleFrame(benchmark::State& state) {
  using namespace harborvale::agent;
  const auto source = desktop_like(1920, 1080);
  const float scale = frame_scale(source.width, source.height);
  const FrameSize size = scaled_size(source.width, source.height, scale);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    scale_nearest(source, scale, size, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ScaleFrame)->Unit(benchmark::kMillisecond);

void BM_ScaleAndEncodeFrame(benchmark::State& state) {
  using namespace harborvale;
  const auto source = desktop_like(1920, 1080);
  const float scale = agent::frame_scale(source.width, source.height);
  const agent::FrameSize size = agent::scaled_size(source.width, source.height, scale);
  std::vector<std::uint8_t> buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    agent::scale_nearest(source, scale, size, buffer);
    auto frame = capture::Frame::create(size.width, size.height, std::move(buffer)).value();
    auto encoded = capture::encode_jpeg(frame, agent::kJpegQuality).value();
    bytes = encoded.jpeg.size();
    buffer = std::move(frame).take_rgba();
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScaleAndEncodeFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
