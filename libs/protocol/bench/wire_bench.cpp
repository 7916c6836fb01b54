// Encode and decode of the two messages that make up relay traffic, a video
// frame with a 64 KiB JPEG and an input request, each beside a plain copy of
// the same number of bytes into a fresh buffer: the floor that an encoder or
// decoder producing a new buffer cannot beat.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "harborvale/protocol/wire.hpp"

namespace {

using namespace harborvale::protocol;

ControlMessage video_frame() {
  std::vector<std::uint8_t> jpeg(64 * 1024);
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<std::uint8_t>(i * 31 + 7);
  jpeg[0] = 0xff;
  jpeg[1] = 0xd8;
  return VideoFrameEnvelope{MessageId::unchecked("frame-123456"), ProtocolKind::VideoFrame,
                            VideoFrameMessage{123456, 1366, 768, std::move(jpeg)}};
}

ControlMessage input_request() {
  return RequestEnvelope{MessageId::unchecked("input-1734180000123"), ProtocolKind::InputEvent,
                         ControlRequest{InputMessage{input::MoveMouse{100, -5}}}};
}

ControlMessage message_for(const benchmark::State& state) {
  return state.range(0) == 0 ? video_frame() : input_request();
}

void BM_Encode(benchmark::State& state) {
  const ControlMessage message = message_for(state);
  const std::size_t size = encoded_size(message);
  for (auto _ : state) benchmark::DoNotOptimize(encode_control_message(message));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Decode(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = encode_control_message(message_for(state)).value();
  for (auto _ : state) benchmark::DoNotOptimize(decode_control_message(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = encode_control_message(message_for(state)).value();
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Argument 0: the 64 KiB video frame; 1: the 51-byte input request.
BENCHMARK(BM_Encode)->ArgName("input")->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->ArgName("input")->Arg(0)->Arg(1);
BENCHMARK(BM_Memcpy)->ArgName("input")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
