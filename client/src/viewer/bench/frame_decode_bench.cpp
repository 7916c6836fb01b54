// The viewer's per-frame decode of a 1366 x 768 picture at the host's quality,
// through the session's event handling, beside a bare libjpeg-turbo decode of
// the same bytes into a buffer that is allocated once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "frame_bench.hpp"
#include "harborvale/capture/jpeg.hpp"
#include "harborvale/viewer/remote_session.hpp"

namespace {

constexpr std::uint32_t kWidth = 1366;
constexpr std::uint32_t kHeight = 768;
constexpr std::uint8_t kHostQuality = 45;

// A desktop: a wallpaper gradient, window panels with title bars, and rows of
// small high-contrast marks standing in for text, which is what makes screen
// JPEGs large.
std::vector<std::uint8_t> desktop_picture() {
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      auto* p = &rgba[(std::size_t{y} * kWidth + x) * 4];
      noise = noise * 1664525u + 1013904223u;
      const bool in_window = (x > 80 && x < 900 && y > 60 && y < 620) || (x > 700 && x < 1300 && y > 200 && y < 700);
      const bool title_bar = in_window && ((y > 60 && y < 90 && x < 900) || (y > 200 && y < 230 && x > 700));
      const bool text_row = in_window && !title_bar && (y % 18) < 11 && (x % 90) < 78;
      std::uint8_t r = static_cast<std::uint8_t>(30 + y / 6);
      std::uint8_t g = static_cast<std::uint8_t>(60 + x / 12);
      std::uint8_t b = static_cast<std::uint8_t>(140 + (x + y) / 30);
      if (in_window) r = g = b = 245;
      if (title_bar) {
        r = 52;
        g = 87;
        b = 213;
      }
      if (text_row && (noise >> 28) < 6) r = g = b = 25;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
  return rgba;
}

std::vector<std::uint8_t> host_jpeg() {
  auto frame = harborvale::capture::Frame::create(kWidth, kHeight, desktop_picture()).value();
  return harborvale::capture::encode_jpeg(frame, kHostQuality).value().jpeg;
}

void BM_ViewerFrameDecode(benchmark::State& state) {
  using namespace harborvale;
  const auto jpeg = host_jpeg();
  const auto event = bench::video_frame_event(kWidth, kHeight, jpeg);
  viewer::RemoteSession session(transport::WebSocketTransport(), 1);
  for (auto _ : state) {
    session.last_sequence = 0;  // every round is a new frame
    viewer::handle_event(session, event);
    session.picture.fresh = false;
    benchmark::DoNotOptimize(session.picture.rgba.data());
  }
  if (session.frame_size != viewer::FrameSize{kWidth, kHeight}) state.SkipWithError(session.status_text.c_str());
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_ViewerFrameDecode)->Unit(benchmark::kMillisecond);

void BM_BareTjDecompress2(benchmark::State& state) {
  harborvale::bench::bare_tj_decompress(state, host_jpeg(), kWidth, kHeight);
}
BENCHMARK(BM_BareTjDecompress2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
