/*
 * Builds masked binary WebSocket frames the way a client sends them, and walks received frame
 * streams. masked_header picks the shortest of the three length forms and appends the fixed key,
 * and masked_frames repeats that header with filler. apply_mask masks bytes by their position in
 * the payload, so a sender can mask a piece it writes on its own. FrameReader::feed keeps its
 * header and payload state between calls, so a frame may be split anywhere, and calls frame_ended
 * when a payload runs out.
 */
#include "frames.hpp"

#include <algorithm>
#include <cstring>

namespace relay_load {

std::string masked_header(std::size_t size) {
  std::string header;
  header.push_back(static_cast<char>(0x82));  // FIN, binary
  if (size < 126) {
    // The length sits in the second byte beside the mask bit: 100 bytes gives 0xE4.
    header.push_back(static_cast<char>(0x80 | size));
  } else if (size < 65536) {
    header.push_back(static_cast<char>(0x80 | 126));
    // Two big-endian length bytes: 61440 gives 0xFE, 0xF0, 0x00.
    for (int shift = 8; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xff));
  } else {
    header.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  for (auto byte : kMaskKey) header.push_back(static_cast<char>(byte));
  return header;
}

std::string masked_frames(std::size_t size, std::size_t count) {
  const std::string header = masked_header(size);
  std::string frames;
  frames.reserve((header.size() + size) * count);
  for (std::size_t i = 0; i < count; ++i) {
    frames += header;
    frames.append(size, '\x5a');  // what it unmasks to does not matter
  }
  return frames;
}

void apply_mask(std::uint8_t* data, std::size_t size, std::size_t offset) {
  // The key byte depends on the position in the payload: offset 8 starts again at key byte 0.
  for (std::size_t i = 0; i < size; ++i) data[i] ^= kMaskKey[(offset + i) % 4];
}

void FrameReader::frame_ended(const std::function<void(std::uint64_t)>& on_message) {
  in_payload_ = false;
  if (!counts_) return;
  ++messages_;
  // Messages under 8 bytes are counted but never reported.
  if (on_message && message_seen_ >= first_.size()) {
    std::uint64_t value;
    std::memcpy(&value, first_.data(), sizeof value);
    on_message(value);
  }
}

void FrameReader::feed(const std::uint8_t* data, std::size_t size,
                       const std::function<void(std::uint64_t)>& on_message) {
  while (size > 0) {
    if (in_payload_) {
      const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
      // Only the first 8 unmasked bytes of a data message are kept. Each frame has its own key, so
      // its index runs on payload_seen_.
      for (std::size_t i = 0; data_frame_ && message_seen_ + i < first_.size() && i < taken; ++i) {
        first_[message_seen_ + i] = static_cast<std::uint8_t>(data[i] ^ (masked_ ? key_[(payload_seen_ + i) % 4] : 0));
      }
      payload_seen_ += taken;
      if (data_frame_) message_seen_ += taken;
      payload_left_ -= taken;
      data += taken;
      size -= taken;
      if (payload_left_ == 0) frame_ended(on_message);
      continue;
    }
    head_[head_size_++] = *data++;
    --size;
    if (head_size_ < 2) continue;
    const unsigned short_length = head_[1] & 0x7f;
    const std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    masked_ = (head_[1] & 0x80) != 0;
    const std::size_t needed = 2 + length_bytes + (masked_ ? 4 : 0);
    // The header is parsed only once all of it is in: up to 2 + 8 + 4 = 14 bytes, the size of
    // head_.
    if (head_size_ < needed) continue;
    std::uint64_t length = short_length;
    if (length_bytes > 0) {
      length = 0;
      for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | head_[2 + i];
    }
    if (masked_) std::copy_n(head_.begin() + 2 + static_cast<long>(length_bytes), 4, key_.begin());
    // Control frames (opcode 8 and up) are not messages, and may come between
    // the frames of one; a message's first frame has a non-zero opcode.
    const unsigned opcode = head_[0] & 0x0f;
    data_frame_ = opcode < 8;
    // A continuation (opcode 0) keeps message_seen_, so the first 8 bytes can span fragments.
    if (data_frame_ && opcode != 0) message_seen_ = 0;
    counts_ = (head_[0] & 0x80) != 0 && data_frame_;
    head_size_ = 0;
    payload_left_ = length;
    payload_seen_ = 0;
    in_payload_ = true;
    // An empty frame has no payload bytes left to end it, so it ends here.
    if (length == 0) frame_ended(on_message);
  }
}

}  // namespace relay_load
