#include "harborvale/agent/frame_scaling.hpp"

#include <gtest/gtest.h>

namespace harborvale::agent {
namespace {

TEST(FrameScaling, LongerSideComesDownTo1366) {
  struct Case {
    std::uint32_t w, h;
    FrameSize expected;
  };
  const Case cases[] = {
      {1920, 1080, {1366, 768}}, {2560, 1440, {1366, 768}}, {1000, 3000, {455, 1366}},
      {1367, 1, {1366, 1}},      {3840, 2160, {1366, 768}}, {100000, 1, {1366, 1}},
  };
  for (const auto& c : cases) {
    const float s = frame_scale(c.w, c.h);
    ASSERT_GT(s, 0.0f) << c.w << "x" << c.h;
    EXPECT_EQ(scaled_size(c.w, c.h, s), c.expected) << c.w << "x" << c.h;
  }
  for (auto [w, h] : {std::pair{800u, 600u}, {1366u, 768u}, {1366u, 1366u}, {0u, 5000u}, {5000u, 0u}}) {
    EXPECT_EQ(frame_scale(w, h), 0.0f) << w << "x" << h;
  }
}

TEST(FrameScaling, SamplesTheNearestSourcePixelFromTheTopLeft) {
  // 2732 x 3 source (scale exactly 0.5): each pixel's red byte is its column
  // modulo 256 and its green byte its row, so the sampled positions show.
  capture::RawFrame source;
  source.width = 2732;
  source.height = 3;
  source.rgba.resize(std::size_t{source.width} * source.height * 4);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    for (std::uint32_t x = 0; x < source.width; ++x) {
      auto* p = &source.rgba[(std::size_t{y} * source.width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x >> 8);
      p[3] = 7;
    }
  }
  const float s = frame_scale(source.width, source.height);
  const FrameSize size = scaled_size(source.width, source.height, s);
  ASSERT_EQ(size, (FrameSize{1366, 2}));
  std::vector<std::uint8_t> out(3, 0xAB);  // reused buffers are resized
  scale_nearest(source, s, size, out);
  ASSERT_EQ(out.size(), 1366u * 2u * 4u);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x : {0u, 1u, 700u, 1365u}) {
      const auto* p = &out[(std::size_t{y} * 1366 + x) * 4];
      const std::uint32_t column = p[0] | (std::uint32_t{p[2]} << 8);
      EXPECT_EQ(column, x * 2) << x;
      EXPECT_EQ(p[1], y * 2) << y;
      EXPECT_EQ(p[3], 7);
    }
  }
}

}  // namespace
}  // namespace harborvale::agent
