#pragma once

// The session's picture on the GPU: one OpenGL texture ("remote-frame"),
// created with the first picture and then rewritten in place.

#include <cstdint>

#include "harborvale/viewer/frame_decoder.hpp"
#include "harborvale/viewer/remote_session.hpp"

namespace harborvale::gui {

class FrameTexture final : public viewer::SessionTexture {
 public:
  // Needs the window's OpenGL context current, as every method does.
  explicit FrameTexture(const viewer::RemotePicture& picture);
  ~FrameTexture() override;
  FrameTexture(const FrameTexture&) = delete;
  FrameTexture& operator=(const FrameTexture&) = delete;

  // Replaces the texture's pixels; storage is only re-made when the size changes.
  void update(const viewer::RemotePicture& picture);

  std::uintptr_t id() const { return id_; }

 private:
  unsigned int id_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// Uploads the session's picture when it has changed since the last upload,
// making the texture on the first one.
void upload_fresh_picture(viewer::RemoteSession& session);

}  // namespace harborvale::gui
