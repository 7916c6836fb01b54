// A host's frame as the viewer receives it: any bytes must decode into a
// picture of the size it reports or fail and leave the last picture as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "harborvale/viewer/frame_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harborvale::viewer;
  static FrameDecoder decoder;
  RemotePicture picture;
  picture.rgba = {1, 2, 3, 4};
  picture.width = 1;
  picture.height = 1;
  const auto decoded = decoder.decode(std::span(data, size), picture);
  if (!decoded) {
    if (picture.width != 1 || picture.height != 1 || picture.rgba.size() != 4 || picture.fresh) std::abort();
    return 0;
  }
  const std::uint64_t pixels = std::uint64_t{picture.width} * picture.height;
  if (pixels == 0 || pixels > kMaxPicturePixels || picture.rgba.size() != pixels * 4 || !picture.fresh) std::abort();
  return 0;
}
