#pragma once

// When a connection the relay holds must have spoken again, and when the
// relay pings it next.

#include <algorithm>
#include <chrono>

namespace harborvale::relay {

// Counted from the last byte received, whatever frame it belonged to: a write
// that completed proves nothing about the path back. Time the relay is not
// reading the connection (it holds back while the other side is behind, or
// its read waits behind its own write to this peer) is held: it does not
// count against the peer, whose writes are judged by their progress instead.
// Used on its connection's strand only.
class ReceiveDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  ReceiveDeadline(std::chrono::milliseconds ping_interval, std::chrono::milliseconds deadline,
                  Clock::time_point last_received = Clock::now())
      : ping_interval_(ping_interval),
        deadline_(deadline),
        last_received_(last_received),
        next_ping_(Clock::now() + ping_interval) {}

  void received() { last_received_ = Clock::now(); }
  Clock::time_point last_received() const { return last_received_; }
  bool missed(Clock::time_point now) const { return holds_ == 0 && now - last_received_ >= deadline_; }

  // Each hold() is matched by one release(); the deadline runs only while none is held.
  void hold() {
    if (holds_++ == 0) held_since_ = Clock::now();
  }
  void release() {
    if (--holds_ != 0) return;
    // Silence before the hold still counts; silence during it does not.
    const auto now = Clock::now();
    last_received_ += now - std::max(held_since_, last_received_);
  }

  // True once per ping interval: the relay then sends a Ping.
  bool ping_due(Clock::time_point now) {
    if (now < next_ping_) return false;
    next_ping_ = now + ping_interval_;
    return true;
  }

  // When to look again: the next Ping or the deadline, whichever comes first.
  Clock::time_point next_check() const {
    return holds_ == 0 ? std::min(next_ping_, last_received_ + deadline_) : next_ping_;
  }

 private:
  std::chrono::milliseconds ping_interval_;
  std::chrono::milliseconds deadline_;
  Clock::time_point last_received_;
  Clock::time_point next_ping_;
  Clock::time_point held_since_{};
  int holds_ = 0;
};

}  // namespace harborvale::relay
