#pragma once

// What the frame benchmarks of the viewer and the window share: the relay
// event that carries a host's JPEG, and the bare libjpeg-turbo decode of the
// same bytes that each reports beside its own figure in the same run.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

#include "harborvale/protocol/messages.hpp"
#include "harborvale/transport/transport_types.hpp"

namespace harborvale::bench {

inline transport::TransportEvent video_frame_event(std::uint32_t width, std::uint32_t height,
                                                   const std::vector<std::uint8_t>& jpeg) {
  return transport::TransportEvent::Message{protocol::ControlMessage(
      protocol::ControlMessage::VideoFrame{protocol::MessageId::unchecked("f"), protocol::ProtocolKind::VideoFrame,
                                           protocol::VideoFrameMessage{1, width, height, jpeg}})};
}

// tjDecompress2 of `jpeg` into RGBA memory allocated once, with one handle.
inline void bare_tj_decompress(benchmark::State& state, const std::vector<std::uint8_t>& jpeg, std::uint32_t width,
                               std::uint32_t height) {
  tjhandle handle = tjInitDecompress();
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (auto _ : state) {
    if (tjDecompress2(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgba.data(),
                      static_cast<int>(width), static_cast<int>(width * 4), static_cast<int>(height), TJPF_RGBA,
                      0) != 0) {
      state.SkipWithError(tjGetErrorStr2(handle));
      break;
    }
    benchmark::DoNotOptimize(rgba.data());
  }
  tjDestroy(handle);
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}

}  // namespace harborvale::bench
