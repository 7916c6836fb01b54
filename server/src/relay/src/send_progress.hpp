#pragma once

// Whether what the relay writes to a connection is getting through: the
// kernel's count of bytes the peer has acknowledged.

#include <chrono>
#include <cstdint>
#include <optional>

namespace harborvale::relay {

struct SendState {
  std::uint64_t acknowledged = 0;  // bytes the peer has acknowledged, ever
  std::uint64_t waiting = 0;       // bytes written and not yet acknowledged, sent or not
};

// Of the TCP socket `descriptor`; nothing when the socket cannot tell.
std::optional<SendState> send_state(int descriptor);

// A write to a peer that makes no progress for the deadline is a stuck peer.
// Sampled from the connection's watch; used on its strand only.
class SendProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SendProgress(std::chrono::milliseconds deadline) : deadline_(deadline), last_progress_(Clock::now()) {}

  // `writing`: a write of the relay's to this peer is under way.
  void sample(int descriptor, bool writing, Clock::time_point now) {
    const auto state = send_state(descriptor);
    if (!state) return;
    if (state->acknowledged != acknowledged_ || (state->waiting == 0 && !writing)) last_progress_ = now;
    acknowledged_ = state->acknowledged;
  }
  bool stuck(Clock::time_point now) const { return now - last_progress_ >= deadline_; }

 private:
  std::chrono::milliseconds deadline_;
  Clock::time_point last_progress_;
  std::uint64_t acknowledged_ = 0;
};

}  // namespace harborvale::relay
