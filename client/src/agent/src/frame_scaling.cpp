#include "harborvale/agent/frame_scaling.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace harborvale::agent {
namespace {

// Float to u32 with saturation; NaN gives 0.
std::uint32_t saturate_u32(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::uint32_t scaled_side(std::uint32_t side, float scale) {
  return std::max<std::uint32_t>(saturate_u32(std::round(static_cast<float>(side) * scale)), 1);
}

// Source index for every target index along one side, computed once per frame.
void source_indices(std::uint32_t target, std::uint32_t source, float scale,
                    std::vector<std::uint32_t>& out) {
  out.resize(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    out[i] = std::min(saturate_u32(std::trunc(static_cast<float>(i) / scale)), source - 1);
  }
}

}  // namespace

float frame_scale(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longer = std::max(width, height);
  if (width == 0 || height == 0 || longer <= kMaxFrameSide) return 0.0f;
  return static_cast<float>(kMaxFrameSide) / static_cast<float>(longer);
}

FrameSize scaled_size(std::uint32_t width, std::uint32_t height, float scale) {
  return {scaled_side(width, scale), scaled_side(height, scale)};
}

void scale_nearest(const capture::RawFrame& source, float scale, FrameSize size,
                   std::vector<std::uint8_t>& out) {
  thread_local std::vector<std::uint32_t> columns, rows;
  source_indices(size.width, source.width, scale, columns);
  source_indices(size.height, source.height, scale, rows);
  out.resize(std::size_t{size.width} * size.height * 4);
  std::uint8_t* target = out.data();
  const std::size_t source_stride = std::size_t{source.width} * 4;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const std::uint8_t* row = source.rgba.data() + rows[y] * source_stride;
    for (std::uint32_t x = 0; x < size.width; ++x, target += 4) {
      std::memcpy(target, row + std::size_t{columns[x]} * 4, 4);
    }
  }
}

}  // namespace harborvale::agent
