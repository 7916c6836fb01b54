#pragma once

// The toolkit keeps one state per key and mouse button per frame: a press and
// its release that both arrive between two frames never show, and a second
// press in the same gap is one press. Keys sent 20 ms apart (key repeat sends
// 25 to 40 a second) often arrive that way, so the window queues what the
// windowing system delivers and hands it over frame by frame: in order, and
// only until an event would undo what that frame already took (the same key
// or button again) or follow an event of another kind that changed something
// (a key after typed text, a click after a key), since the toolkit reads each
// kind on its own and could apply them out of order. The rest waits for the
// next frame, which the window then draws at once.

#include <deque>
#include <set>
#include <vector>

namespace harborvale::gui {

struct ToolkitEvent {
  enum class Kind { Key, Character, MouseButton };
  Kind kind = Kind::Key;
  int code = 0;          // the key, the code point or the button
  bool down = false;     // a key or button pressed (or a key repeating)
  bool repeat = false;   // a key's auto-repeat: it changes no state
  int scancode = 0;      // passed on as the windowing system gave them
  int mods = 0;
};

class InputTrickle {
 public:
  void push(const ToolkitEvent& event) { queue_.push_back(event); }

  // The events the next frame takes, in the order they arrived.
  std::vector<ToolkitEvent> take_frame();

  // Events wait for a later frame.
  bool pending() const { return !queue_.empty(); }

  // Whether `button` is down after the events taken so far.
  bool button_down(int button) const { return buttons_down_.contains(button); }

 private:
  std::deque<ToolkitEvent> queue_;
  std::set<int> keys_down_;
  std::set<int> buttons_down_;
};

}  // namespace harborvale::gui
