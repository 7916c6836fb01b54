#include "frame_texture.hpp"

#include <GL/gl.h>
// Names past OpenGL 1.1, where the Windows gl.h stops.
#include <GL/glext.h>

#include <memory>

namespace harborvale::gui {
namespace {

// Rows are 4-byte pixels, so any row length is aligned; the defaults for the
// other unpack settings are restored by the toolkit's renderer.
void set_unpack_state() {
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

}  // namespace

FrameTexture::FrameTexture(const viewer::RemotePicture& picture) {
  GLuint id = 0;
  glGenTextures(1, &id);
  id_ = id;
  glBindTexture(GL_TEXTURE_2D, id_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // One level only: no mipmaps are made or sampled.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  update(picture);
}

FrameTexture::~FrameTexture() {
  const GLuint id = id_;
  glDeleteTextures(1, &id);
}

void FrameTexture::update(const viewer::RemotePicture& picture) {
  glBindTexture(GL_TEXTURE_2D, id_);
  set_unpack_state();
  const auto width = static_cast<GLsizei>(picture.width);
  const auto height = static_cast<GLsizei>(picture.height);
  if (picture.width != width_ || picture.height != height_) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, picture.rgba.data());
    width_ = picture.width;
    height_ = picture.height;
  } else {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, picture.rgba.data());
  }
}

void SessionTexture::upload_fresh_picture(viewer::RemoteSession& session) {
  if (!session.frame_size) release();
  auto& picture = session.picture;
  if (!picture.fresh || picture.width == 0 || picture.height == 0) return;
  if (picture.rgba.size() < std::size_t{picture.width} * picture.height * 4) return;
  if (texture_) {
    texture_->update(picture);
  } else {
    texture_ = std::make_unique<FrameTexture>(picture);
  }
  picture.fresh = false;
}

const FrameTexture* SessionTexture::picture_of(const viewer::RemoteSession& session) const {
  return session.frame_size ? texture_.get() : nullptr;
}

}  // namespace harborvale::gui
