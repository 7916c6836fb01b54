#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "harborvale/capture/frame.hpp"

namespace harborvale::capture {

struct EncodedFrame {
  std::vector<std::uint8_t> jpeg;  // one complete JFIF file
  std::uint64_t timestamp_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t quality = 0;
};

// Baseline JPEG with the standard tables scaled by the IJG quality rule;
// chroma 2x2-subsampled below quality 90, full from 90. Quality must be 1..100.
std::expected<EncodedFrame, CaptureError> encode_jpeg(const Frame& frame, std::uint8_t quality);

}  // namespace harborvale::capture
