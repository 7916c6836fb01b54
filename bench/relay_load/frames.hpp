#pragma once

// Hand-made WebSocket frames for the throughput and many-session runs, so that
// the load ends cost far less per message than the middle they measure: the
// sender writes ready masked frames without copying them through a stream, and
// the receiver walks frames in whole socket reads instead of handing each
// message up through one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace relay_load {

inline constexpr std::array<std::uint8_t, 4> kMaskKey{0x12, 0x34, 0x56, 0x78};

// The header of one masked binary frame of `size` bytes, as a client sends it.
std::string masked_header(std::size_t size);

// `count` masked binary frames of `size` bytes each, one after another.
std::string masked_frames(std::size_t size, std::size_t count);

// Masks `size` bytes in place as the payload bytes from `offset` on.
void apply_mask(std::uint8_t* data, std::size_t size, std::size_t offset);

// Walks a stream of frames fed in any pieces. For every complete data message,
// in one frame or several, it counts one and, when the message has at least 8
// bytes, reports its first 8 bytes (unmasked) as a number.
class FrameReader {
 public:
  void feed(const std::uint8_t* data, std::size_t size, const std::function<void(std::uint64_t)>& on_message = {});
  std::uint64_t messages() const { return messages_; }

 private:
  void frame_ended(const std::function<void(std::uint64_t)>& on_message);

  std::uint64_t payload_left_ = 0;
  std::uint64_t payload_seen_ = 0;  // of the current frame
  std::uint64_t message_seen_ = 0;  // of the current data message
  std::array<std::uint8_t, 14> head_{};
  std::size_t head_size_ = 0;
  bool in_payload_ = false;
  bool counts_ = false;  // the frame ends a data message
  bool data_frame_ = false;
  bool masked_ = false;
  std::array<std::uint8_t, 4> key_{};
  std::array<std::uint8_t, 8> first_{};
  std::uint64_t messages_ = 0;
};

}  // namespace relay_load
