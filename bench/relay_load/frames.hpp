#pragma once

// Hand-made WebSocket frames for the throughput run, so that the load ends
// cost far less per message than the middle they measure: the sender writes
// many ready masked frames in one system call and the receiver counts frames
// in whole socket reads instead of handing each message up through a stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace relay_load {

// `count` masked binary frames of `size` bytes each, one after another, as a
// client sends them.
std::string masked_frames(std::size_t size, std::size_t count);

// Counts the complete data messages in a stream of frames fed in any pieces.
class FrameCounter {
 public:
  void feed(const std::uint8_t* data, std::size_t size);
  std::uint64_t messages() const { return messages_; }

 private:
  std::uint64_t payload_left_ = 0;
  std::array<std::uint8_t, 14> head_{};
  std::size_t head_size_ = 0;
  std::uint64_t messages_ = 0;
};

}  // namespace relay_load
