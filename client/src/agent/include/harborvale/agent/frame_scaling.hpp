#pragma once

// Shrinking captured pictures before they are encoded: nearest-neighbour
// sampling to at most kMaxFrameSide pixels on the longer side, with the
// rounding the viewers' picture sizes depend on.

#include <cstdint>
#include <vector>

#include "harborvale/capture/frame.hpp"

namespace harborvale::agent {

inline constexpr std::uint32_t kMaxFrameSide = 1366;

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The scale factor for a w x h picture, or 0 when it is sent unchanged (a side
// of 0, or both sides within kMaxFrameSide).
float frame_scale(std::uint32_t width, std::uint32_t height);

// The size of the picture scaled by `scale` (each side rounded half away from
// zero, saturated to 32 bits, at least 1).
FrameSize scaled_size(std::uint32_t width, std::uint32_t height, float scale);

// Fills `out` (reusing its memory) with `source` sampled down to `size`: target
// pixel (x, y) is source pixel (min(trunc(x / scale), w - 1), min(trunc(y / scale), h - 1)).
void scale_nearest(const capture::RawFrame& source, float scale, FrameSize size,
                   std::vector<std::uint8_t>& out);

}  // namespace harborvale::agent
