#pragma once

// JPEG pictures from the host turned into 8-bit RGBA for the window's texture.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace harborvale::viewer {

// The newest decoded picture: rows top to bottom, 4 bytes per pixel, not
// premultiplied. `fresh` is set by every successful decode; the window uploads
// the pixels and clears it, so an unchanged picture is never uploaded twice.
struct RemotePicture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool fresh = false;
};

// A hostile peer could announce a picture of 65535 x 65535 in a few bytes; a
// larger picture than this is refused before any pixel memory is taken. Hosts
// send at most 1366 pixels on the longer side; this leaves room for any screen
// while capping a picture's pixels at 64 MiB.
inline constexpr std::uint64_t kMaxPicturePixels = 4096ull * 4096ull;

// Keeps one decompressor and a spare pixel buffer alive from frame to frame:
// fresh memory is the dearest part of a decode. Not thread-safe; move-only.
class FrameDecoder {
 public:
  FrameDecoder();
  ~FrameDecoder();
  FrameDecoder(FrameDecoder&&) noexcept;
  FrameDecoder& operator=(FrameDecoder&&) noexcept;

  // Decodes `jpeg` into `picture`. On failure `picture` is left exactly as it
  // was, the error is the decoder's own text ("picture too large: {}x{}" past
  // kMaxPicturePixels), and the decoder is ready for the next picture.
  std::expected<void, std::string> decode(std::span<const std::uint8_t> jpeg, RemotePicture& picture);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace harborvale::viewer
