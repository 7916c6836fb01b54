#pragma once

// The session's picture on the GPU: one OpenGL texture ("remote-frame"),
// created with the first picture and then rewritten in place.

#include <cstdint>
#include <memory>

#include "harborvale/viewer/frame_decoder.hpp"
#include "harborvale/viewer/remote_session.hpp"

namespace harborvale::gui {

class FrameTexture {
 public:
  // Needs the window's OpenGL context current, as every method does.
  explicit FrameTexture(const viewer::RemotePicture& picture);
  ~FrameTexture();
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

// The window's texture of the open session's picture, kept by the window
// beside its state. It is dropped on every frame that has no session open or
// whose session has no picture yet, so a new session never draws an older
// one's pixels, and it must go before the OpenGL context does.
class SessionTexture {
 public:
  // Uploads the session's picture when it has changed since the last upload,
  // making the texture on the first one.
  void upload_fresh_picture(viewer::RemoteSession& session);
  // The texture to draw, when the session has a picture in it.
  const FrameTexture* picture_of(const viewer::RemoteSession& session) const;
  void release() { texture_.reset(); }

 private:
  std::unique_ptr<FrameTexture> texture_;
};

}  // namespace harborvale::gui
