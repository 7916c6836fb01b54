#include "harborvale/viewer/frame_decoder.hpp"

#include <turbojpeg.h>

#include <fmt/format.h>

#include <utility>

#include "harborvale/base/fault.hpp"

namespace harborvale::viewer {

struct FrameDecoder::Impl {
  tjhandle handle = nullptr;
  // Decoded into first, so a picture that fails halfway never reaches the
  // screen; swapped with the shown picture's buffer on success, so both stay
  // allocated from frame to frame.
  std::vector<std::uint8_t> spare;

  Impl() : handle(tjInitDecompress()) {
    if (handle == nullptr) base::internal_fault("cannot create the JPEG decompressor");
  }
  ~Impl() { tjDestroy(handle); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::string error_text() const { return tjGetErrorStr2(handle); }

  // A failed header read or decode can leave the decompressor mid-picture, and
  // every later picture would then fail ("two SOI markers"): the text is taken
  // and the decompressor made anew, so the next frame starts clean.
  std::string fail(std::string text) {
    tjhandle fresh = tjInitDecompress();
    if (fresh == nullptr) base::internal_fault("cannot create the JPEG decompressor");
    tjDestroy(handle);
    handle = fresh;
    return text;
  }
};

FrameDecoder::FrameDecoder() : impl_(std::make_unique<Impl>()) {}
FrameDecoder::~FrameDecoder() = default;
FrameDecoder::FrameDecoder(FrameDecoder&&) noexcept = default;
FrameDecoder& FrameDecoder::operator=(FrameDecoder&&) noexcept = default;

std::expected<void, std::string> FrameDecoder::decode(std::span<const std::uint8_t> jpeg, RemotePicture& picture) {
  Impl& d = *impl_;
  if (jpeg.empty()) return std::unexpected(std::string("empty picture"));
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(d.handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return std::unexpected(d.fail(d.error_text()));
  }
  // Checked before any pixel memory is taken: the header is all a hostile
  // peer needs to send.
  const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (width <= 0 || height <= 0 || pixels > kMaxPicturePixels) {
    return std::unexpected(d.fail(fmt::format("picture too large: {}x{}", width, height)));
  }
  d.spare.resize(pixels * 4);
  if (tjDecompress2(d.handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), d.spare.data(), width,
                    width * 4, height, TJPF_RGBA, 0) != 0) {
    // A warning (such as extraneous bytes after the picture) still leaves a
    // whole picture; only an error loses it.
    const bool lost = tjGetErrorCode(d.handle) == TJERR_FATAL;
    std::string text = d.fail(d.error_text());
    if (lost) return std::unexpected(std::move(text));
  }
  std::swap(d.spare, picture.rgba);
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.fresh = true;
  return {};
}

}  // namespace harborvale::viewer
