#include "harborvale/capture/jpeg.hpp"

#include <turbojpeg.h>

#include <memory>
#include <new>

#include "harborvale/platform/paths.hpp"

namespace harborvale::capture {
namespace {

struct CompressorCloser {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};

std::unexpected<CaptureError> encode_error(std::string text) {
  return std::unexpected(CaptureError{CaptureError::Kind::Encode, std::move(text)});
}

// Kept per thread so a stream of frames neither sets up a compressor nor grows
// a fresh output buffer for every frame. The buffer is sized for the worst case
// of the largest frame seen, and only the part written is ever touched.
struct Encoder {
  std::unique_ptr<void, CompressorCloser> compressor;
  std::unique_ptr<unsigned char[]> buffer;
  unsigned long capacity = 0;
};

// TurboJPEG reads these on every compression and would turn the output
// progressive, arithmetic-coded, restart-marked or re-optimised; viewers
// expect baseline JPEG. They are cleared once, before main, while the process
// has a single thread and no getenv can run beside the change.
[[maybe_unused]] const bool kLibraryEnvironmentCleared = [] {
  for (const char* name : {"TJ_OPTIMIZE", "TJ_ARITHMETIC", "TJ_RESTART", "TJ_PROGRESSIVE"}) {
    platform::remove_environment_variable(name);
  }
  return true;
}();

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
  thread_local Encoder encoder;
  // libjpeg's defaults are the ones wanted: baseline, JFIF, standard Huffman
  // tables, Annex K tables scaled by the IJG rule. RGBX input lets the encoder
  // skip the fourth byte itself instead of copying into an RGB buffer first.
  if (!encoder.compressor) encoder.compressor.reset(tjInitCompress());
  if (!encoder.compressor) return encode_error(tjGetErrorStr2(nullptr));

  const int width = static_cast<int>(frame.width());
  const int height = static_cast<int>(frame.height());
  const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;
  const unsigned long worst_case = tjBufSize(width, height, subsampling);
  if (worst_case == static_cast<unsigned long>(-1)) return encode_error(tjGetErrorStr2(nullptr));
  if (worst_case > encoder.capacity) {
    encoder.buffer.reset();  // the old one goes before the larger one is asked for
    encoder.capacity = 0;
    encoder.buffer.reset(new (std::nothrow) unsigned char[worst_case]);
    if (!encoder.buffer) return encode_error("cannot allocate the JPEG buffer");
    encoder.capacity = worst_case;
  }

  unsigned char* out = encoder.buffer.get();
  unsigned long size = encoder.capacity;
  if (tjCompress2(encoder.compressor.get(), frame.rgba().data(), width, 0, height, TJPF_RGBX, &out,
                  &size, subsampling, quality, TJFLAG_NOREALLOC) != 0) {
    std::string text = tjGetErrorStr2(encoder.compressor.get());
    encoder.compressor.reset();  // a fresh one for the next frame
    return encode_error(std::move(text));
  }

  EncodedFrame encoded;
  encoded.jpeg.assign(out, out + size);
  encoded.timestamp_ms = frame.timestamp_ms();
  encoded.width = frame.width();
  encoded.height = frame.height();
  encoded.quality = quality;
  return encoded;
}

}  // namespace harborvale::capture
