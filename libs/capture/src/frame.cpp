#include "harborvale/capture/frame.hpp"

#include <fmt/format.h>

#include "harborvale/base/clock.hpp"

namespace harborvale::capture {

std::string CaptureError::display() const {
  if (kind == Kind::InvalidFrame) return fmt::format("invalid frame: {}", text);
  return fmt::format("encode failed: {}", text);
}

std::expected<Frame, CaptureError> Frame::create(std::uint32_t width, std::uint32_t height,
                                                 std::vector<std::uint8_t> rgba) {
  if (width == 0 || height == 0) {
    return std::unexpected(
        CaptureError{CaptureError::Kind::InvalidFrame, "width/height must be greater than zero"});
  }
  // 32 x 32 bits fit in 64; the further x4 may not, and then it cannot match.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > UINT64_MAX / 4 || pixels * 4 != rgba.size()) {
    return std::unexpected(CaptureError{CaptureError::Kind::InvalidFrame,
                                        "rgba buffer size does not match dimensions"});
  }
  return Frame(std::move(rgba), base::unix_ms_now(), width, height);
}

}  // namespace harborvale::capture
