#pragma once

// Pictures as the capture produces them (RawFrame) and as the encoder accepts
// them (Frame): 4 bytes a pixel, red, green, blue, fourth byte, rows from the
// top, no padding between rows.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace harborvale::capture {

struct CaptureError {
  enum class Kind { InvalidFrame, Encode };
  Kind kind = Kind::Encode;
  std::string text;

  // "invalid frame: {}" or "encode failed: {}" around the text.
  std::string display() const;
  bool operator==(const CaptureError&) const = default;
};

struct RawFrame {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class Frame {
 public:
  // Checks the size and stamps the current Unix milliseconds. On failure the
  // buffer is released.
  static std::expected<Frame, CaptureError> create(std::uint32_t width, std::uint32_t height,
                                                   std::vector<std::uint8_t> rgba);

  const std::vector<std::uint8_t>& rgba() const { return rgba_; }
  std::uint64_t timestamp_ms() const { return timestamp_ms_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Hands the buffer back for reuse; the frame is empty afterwards.
  std::vector<std::uint8_t> take_rgba() && { return std::move(rgba_); }

 private:
  Frame(std::vector<std::uint8_t> rgba, std::uint64_t timestamp_ms, std::uint32_t width,
        std::uint32_t height)
      : rgba_(std::move(rgba)), timestamp_ms_(timestamp_ms), width_(width), height_(height) {}

  std::vector<std::uint8_t> rgba_;
  std::uint64_t timestamp_ms_;
  std::uint32_t width_;
  std::uint32_t height_;
};

}  // namespace harborvale::capture
