#pragma once

// JPEG pictures of one flat colour, made with the same library the host uses.

#include <turbojpeg.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace harborvale::viewer::testing {

inline std::vector<std::uint8_t> flat_jpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int failed = tjCompress2(handle, rgb.data(), width, width * 3, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::vector<std::uint8_t> jpeg;
  if (failed == 0) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  if (failed != 0) throw std::runtime_error("cannot encode test picture");
  return jpeg;
}

// `jpeg` with its frame header (SOF0) claiming `width` x `height`: what a
// hostile host sends to make a viewer reserve memory for nothing.
inline std::vector<std::uint8_t> announcing(std::vector<std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header");
}

}  // namespace harborvale::viewer::testing
