#include "harborvale/capture/jpeg.hpp"

#include <turbojpeg.h>

#include <limits>
#include <memory>

namespace harborvale::capture {
namespace {

struct CompressorCloser {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};

struct JpegBufferFree {
  void operator()(unsigned char* buffer) const noexcept { tjFree(buffer); }
};

std::unexpected<CaptureError> encode_error(std::string text) {
  return std::unexpected(CaptureError{CaptureError::Kind::Encode, std::move(text)});
}

}  // namespace

std::expected<EncodedFrame, CaptureError> encode_jpeg(const Frame& frame, std::uint8_t quality) {
  if (quality < 1 || quality > 100) {
    return std::unexpected(
        CaptureError{CaptureError::Kind::InvalidFrame, "quality must be between 1 and 100"});
  }
  // A JPEG header holds 16-bit sizes.
  if (frame.width() > 65535 || frame.height() > 65535) {
    return encode_error("frame too large for a JPEG header");
  }
  // libjpeg's defaults are the ones wanted: baseline, JFIF, standard Huffman
  // tables, Annex K tables scaled by the IJG rule. RGBX input lets the encoder
  // skip the fourth byte itself instead of copying into an RGB buffer first.
  std::unique_ptr<void, CompressorCloser> compressor(tjInitCompress());
  if (!compressor) return encode_error(tjGetErrorStr2(nullptr));

  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;
  const int rc = tjCompress2(compressor.get(), frame.rgba().data(), static_cast<int>(frame.width()),
                             0, static_cast<int>(frame.height()), TJPF_RGBX, &out, &size,
                             subsampling, quality, 0);
  std::unique_ptr<unsigned char, JpegBufferFree> owned(out);
  if (rc != 0) return encode_error(tjGetErrorStr2(compressor.get()));

  EncodedFrame encoded;
  encoded.jpeg.assign(out, out + size);
  encoded.timestamp_ms = frame.timestamp_ms();
  encoded.width = frame.width();
  encoded.height = frame.height();
  encoded.quality = quality;
  return encoded;
}

}  // namespace harborvale::capture
