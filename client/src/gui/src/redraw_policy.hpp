#pragma once

// How long the window sleeps before its next frame. The window's state asks
// for a frame every 30 ms during a session and every 200 ms otherwise; input
// wakes it at once, and so do keys the toolkit has yet to see (they reach it
// a frame's share at a time). After input the toolkit needs a further frame or two to
// show what the input did (hover, release, a changed view), and those come at
// once too, so a click is never answered a whole interval late.

#include <chrono>

namespace harborvale::gui {

class RedrawPolicy {
 public:
  static constexpr int kSettleFrames = 2;

  // The frame just drawn followed input.
  void note_input() { settle_frames_ = kSettleFrames; }

  // The wait before the next frame, given the interval the state asks for;
  // each call uses up one settle frame.
  std::chrono::milliseconds next_wait(std::chrono::milliseconds interval) {
    if (settle_frames_ > 0) {
      --settle_frames_;
      return std::chrono::milliseconds(0);
    }
    return interval;
  }

 private:
  int settle_frames_ = kSettleFrames;  // the first frames lay the window out
};

}  // namespace harborvale::gui
