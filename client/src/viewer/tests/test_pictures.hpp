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

}  // namespace harborvale::viewer::testing
