#include "frames.hpp"

#include <algorithm>

namespace relay_load {

std::string masked_frames(std::size_t size, std::size_t count) {
  std::string header;
  header.push_back(static_cast<char>(0x82));  // FIN, binary
  if (size < 126) {
    header.push_back(static_cast<char>(0x80 | size));
  } else if (size < 65536) {
    header.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xff));
  } else {
    header.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  header += "\x12\x34\x56\x78";  // the masking key; the payload's content does not matter
  std::string frames;
  frames.reserve((header.size() + size) * count);
  for (std::size_t i = 0; i < count; ++i) {
    frames += header;
    frames.append(size, '\x5a');
  }
  return frames;
}

void FrameCounter::feed(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (payload_left_ > 0) {
      const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
      payload_left_ -= skipped;
      data += skipped;
      size -= skipped;
      continue;
    }
    head_[head_size_++] = *data++;
    --size;
    if (head_size_ < 2) continue;
    const unsigned short_length = head_[1] & 0x7f;
    const std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    const std::size_t needed = 2 + length_bytes + ((head_[1] & 0x80) != 0 ? 4 : 0);
    if (head_size_ < needed) continue;
    std::uint64_t length = short_length;
    if (length_bytes > 0) {
      length = 0;
      for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | head_[2 + i];
    }
    const bool final_frame = (head_[0] & 0x80) != 0;
    const unsigned opcode = head_[0] & 0x0f;
    if (final_frame && opcode < 8) ++messages_;  // control frames are not messages
    payload_left_ = length;
    head_size_ = 0;
  }
}

}  // namespace relay_load
