#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harborvale/base/clock.hpp"
#include "harborvale/capture/frame.hpp"
#include "harborvale/capture/jpeg.hpp"
#include "harborvale/test_support/child_process.hpp"

namespace harborvale::capture {
namespace {

std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  return rgba;
}

TEST(Frame, ChecksSizeAgainstBuffer) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, 10, 0, "invalid frame: width/height must be greater than zero"},
      {10, 0, 0, "invalid frame: width/height must be greater than zero"},
      {2, 2, 15, "invalid frame: rgba buffer size does not match dimensions"},
      {2, 2, 17, "invalid frame: rgba buffer size does not match dimensions"},
      // width x height x 4 does not fit in 64 bits: a mismatch, not a wrapped size.
      {0xffffffff, 0xffffffff, 16, "invalid frame: rgba buffer size does not match dimensions"},
      {2, 2, 16, nullptr},
  };
  for (const auto& c : cases) {
    const auto before = base::unix_ms_now();
    auto frame = Frame::create(c.width, c.height, std::vector<std::uint8_t>(c.bytes));
    if (c.error == nullptr) {
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->rgba().size(), c.bytes);
      EXPECT_GE(frame->timestamp_ms(), before);
      EXPECT_LE(frame->timestamp_ms(), base::unix_ms_now());
    } else {
      ASSERT_FALSE(frame.has_value()) << c.width << "x" << c.height;
      EXPECT_EQ(frame.error().kind, CaptureError::Kind::InvalidFrame);
      EXPECT_EQ(frame.error().display(), c.error);
    }
  }
}

TEST(EncodeJpeg, RefusesQualityOutsideOneToHundred) {
  auto frame = Frame::create(4, 4, gradient(4, 4)).value();
  for (int quality : {0, 101, 255}) {
    auto encoded = encode_jpeg(frame, static_cast<std::uint8_t>(quality));
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().display(), "invalid frame: quality must be between 1 and 100");
  }
  for (int quality : {1, 100}) EXPECT_TRUE(encode_jpeg(frame, static_cast<std::uint8_t>(quality)));
}

// What a standard decoder reads back from the header.
struct Header {
  int width = 0, height = 0, subsampling = -1;
};
Header read_header(const std::vector<std::uint8_t>& jpeg) {
  tjhandle d = tjInitDecompress();
  Header h;
  int colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &h.width, &h.height, &h.subsampling,
                                &colorspace),
            0);
  tjDestroy(d);
  return h;
}

TEST(EncodeJpeg, SubsamplesChromaBelowNinety) {
  auto frame = Frame::create(32, 16, gradient(32, 16)).value();
  EXPECT_EQ(read_header(encode_jpeg(frame, 45)->jpeg).subsampling, TJSAMP_420);
  EXPECT_EQ(read_header(encode_jpeg(frame, 89)->jpeg).subsampling, TJSAMP_420);
  EXPECT_EQ(read_header(encode_jpeg(frame, 90)->jpeg).subsampling, TJSAMP_444);
}

// The markers of the segments before the scan data.
std::vector<std::uint8_t> header_markers(const std::vector<std::uint8_t>& jpeg) {
  std::vector<std::uint8_t> markers;
  std::size_t at = 2;  // after SOI
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    markers.push_back(jpeg[at + 1]);
    if (jpeg[at + 1] == 0xDA) break;
    at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  }
  return markers;
}

// Run by the next test in a child process that starts with the library's
// variables set.
TEST(EncodeJpeg, DISABLED_IsBaselineInThisProcess) {
  auto frame = Frame::create(64, 64, gradient(64, 64)).value();
  auto encoded = encode_jpeg(frame, 45);
  ASSERT_TRUE(encoded);
  const auto markers = header_markers(encoded->jpeg);
  const auto has = [&](std::uint8_t m) { return std::find(markers.begin(), markers.end(), m) != markers.end(); };
  // SOF0 only: no progressive (C2) or arithmetic (C9) frame, no restart interval (DD).
  EXPECT_TRUE(has(0xC0));
  EXPECT_FALSE(has(0xC2));
  EXPECT_FALSE(has(0xC9));
  EXPECT_FALSE(has(0xDD));
}

TEST(EncodeJpeg, StaysBaselineWhateverTheLibraryVariablesSay) {
  const test_support::TempDir dir;
  test_support::Child child(
      std::filesystem::read_symlink("/proc/self/exe").string(),
      {"--gtest_filter=EncodeJpeg.DISABLED_IsBaselineInThisProcess", "--gtest_also_run_disabled_tests"},
      {{"TJ_OPTIMIZE", "1"}, {"TJ_ARITHMETIC", "1"}, {"TJ_PROGRESSIVE", "1"}, {"TJ_RESTART", "1B"}}, dir.path(),
      "baseline");
  EXPECT_EQ(child.wait_exit(), 0) << child.describe();
}

TEST(EncodeJpeg, DecodesToTheFrameSizeAndColours) {
  // A flat colour survives JPEG almost exactly, and shows the red byte comes first.
  const std::uint32_t w = 1366, h = 768;
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 200;
    rgba[i + 1] = 40;
    rgba[i + 2] = 90;
    rgba[i + 3] = 0x5a;  // ignored
  }
  auto frame = Frame::create(w, h, std::move(rgba)).value();
  auto encoded = encode_jpeg(frame, 45);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->width, w);
  EXPECT_EQ(encoded->height, h);
  EXPECT_EQ(encoded->quality, 45);
  EXPECT_EQ(encoded->timestamp_ms, frame.timestamp_ms());
  ASSERT_GE(encoded->jpeg.size(), 4u);
  EXPECT_EQ(encoded->jpeg[0], 0xFF);
  EXPECT_EQ(encoded->jpeg[1], 0xD8);

  tjhandle d = tjInitDecompress();
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  ASSERT_EQ(tjDecompress2(d, encoded->jpeg.data(), encoded->jpeg.size(), rgb.data(),
                          static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, 0),
            0);
  tjDestroy(d);
  const std::size_t middle = (std::size_t{h} / 2 * w + w / 2) * 3;
  EXPECT_NEAR(rgb[middle], 200, 3);
  EXPECT_NEAR(rgb[middle + 1], 40, 3);
  EXPECT_NEAR(rgb[middle + 2], 90, 3);
}

TEST(EncodeJpeg, FramesOfChangingSizesEncodeAsOnAFreshThread) {
  // The encoder keeps its state between frames; none of it may leak into the
  // next frame, whether that one is larger or smaller. Noise makes the files
  // as large as JPEG gets.
  auto noise = [](std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    std::uint32_t state = 12345;
    for (auto& byte : rgba) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(state >> 24);
    }
    return Frame::create(w, h, std::move(rgba)).value();
  };
  const std::vector<std::pair<std::uint32_t, std::uint8_t>> cases = {
      {8, 45}, {1366, 100}, {16, 45}, {700, 45}, {3, 95}};
  std::vector<Frame> frames;
  for (const auto& [side, quality] : cases) frames.push_back(noise(side, side * 3 / 4 + 1));

  std::vector<std::vector<std::uint8_t>> here;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto encoded = encode_jpeg(frames[i], cases[i].second);
    ASSERT_TRUE(encoded.has_value()) << i;
    here.push_back(std::move(encoded->jpeg));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::uint8_t> fresh;
    std::thread([&] {
      if (auto encoded = encode_jpeg(frames[i], cases[i].second)) fresh = std::move(encoded->jpeg);
    }).join();
    EXPECT_EQ(here[i], fresh) << i;
    const Header header = read_header(here[i]);
    EXPECT_EQ(header.width, static_cast<int>(frames[i].width())) << i;
    EXPECT_EQ(header.height, static_cast<int>(frames[i].height())) << i;
  }
}

}  // namespace
}  // namespace harborvale::capture
