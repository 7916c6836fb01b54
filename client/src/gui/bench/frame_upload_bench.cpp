// The window's share of showing one remote frame: the texture upload of a
// decoded 1366 x 768 picture, and the whole path from the host's JPEG through
// the viewer's decoder into the session's texture, beside a bare libjpeg-turbo
// decode of the same bytes and a memcpy of the decoded pixels. OpenGL is
// Mesa's software renderer on a private Xvfb, as in the window's tests; a
// GPU driver uploads asynchronously and costs the CPU less.
#include <benchmark/benchmark.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_bench.hpp"
#include "frame_texture.hpp"
#include "harborvale/agent/host_agent.hpp"
#include "harborvale/capture/jpeg.hpp"
#include "harborvale/platform/testing/xvfb.hpp"
#include "harborvale/viewer/remote_session.hpp"

namespace {

using namespace harborvale;
constexpr std::uint32_t kWidth = 1366;
constexpr std::uint32_t kHeight = 768;

// The host's JPEG of a busy screen: a gradient under dense small marks, so
// the decode is not the cheap one of flat colour. The upload's cost does not
// depend on the picture.
std::vector<std::uint8_t> host_jpeg() {
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4, 255);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const auto x = static_cast<std::uint32_t>(i / 4 % kWidth), y = static_cast<std::uint32_t>(i / 4 / kWidth);
    const bool mark = (x * 7 + y * 13) % 11 < 3 && y % 16 < 10;
    rgba[i] = static_cast<std::uint8_t>(mark ? 20 : x / 6);
    rgba[i + 1] = static_cast<std::uint8_t>(mark ? 20 : y / 3);
    rgba[i + 2] = static_cast<std::uint8_t>(mark ? 30 : 200);
  }
  auto frame = capture::Frame::create(kWidth, kHeight, std::move(rgba)).value();
  return capture::encode_jpeg(frame, agent::kJpegQuality).value().jpeg;
}

transport::TransportEvent frame_event(const std::vector<std::uint8_t>& jpeg) {
  return bench::video_frame_event(kWidth, kHeight, jpeg);
}

void BM_TextureUpload(benchmark::State& state) {
  viewer::RemoteSession session(transport::WebSocketTransport(), 1);
  gui::SessionTexture texture;
  viewer::handle_event(session, frame_event(host_jpeg()));
  texture.upload_fresh_picture(session);  // makes the texture once
  for (auto _ : state) {
    session.picture.fresh = true;
    texture.upload_fresh_picture(session);
    glFinish();
  }
  if (texture.picture_of(session) == nullptr) state.SkipWithError("no texture");
}
BENCHMARK(BM_TextureUpload)->Unit(benchmark::kMillisecond);

void BM_DecodeAndUpload(benchmark::State& state) {
  const auto jpeg = host_jpeg();
  const auto event = frame_event(jpeg);
  viewer::RemoteSession session(transport::WebSocketTransport(), 1);
  gui::SessionTexture texture;
  for (auto _ : state) {
    session.last_sequence = 0;  // every round is a new frame
    viewer::handle_event(session, event);
    texture.upload_fresh_picture(session);
    glFinish();
  }
  if (texture.picture_of(session) == nullptr) state.SkipWithError(session.status_text.c_str());
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_DecodeAndUpload)->Unit(benchmark::kMillisecond);

void BM_BareTjDecompress2(benchmark::State& state) { bench::bare_tj_decompress(state, host_jpeg(), kWidth, kHeight); }
BENCHMARK(BM_BareTjDecompress2)->Unit(benchmark::kMillisecond);

void BM_MemcpyPicture(benchmark::State& state) {
  const std::vector<std::uint8_t> from(std::size_t{kWidth} * kHeight * 4, 7);
  std::vector<std::uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
  }
}
BENCHMARK(BM_MemcpyPicture)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  harborvale::platform::testing::Xvfb xvfb(640, 480);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  if (glfwInit() != GLFW_TRUE) return 1;
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(64, 64, "bench", nullptr, nullptr);
  if (window == nullptr) return 1;
  glfwMakeContextCurrent(window);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
