/*
 * Splits the queue of windowing events into per-frame batches. take_frame pops events from the
 * front until one would clash with what the batch already changed. It keeps the key and button
 * sets that later batches are compared against.
 */
#include "input_trickle.hpp"

namespace harborvale::gui {

std::vector<ToolkitEvent> InputTrickle::take_frame() {
  std::vector<ToolkitEvent> taken;
  std::set<int> keys_changed;
  std::set<int> buttons_changed;
  bool typed = false;
  while (!queue_.empty()) {
    const ToolkitEvent event = queue_.front();
    switch (event.kind) {
      case ToolkitEvent::Kind::Character:
        // Text after a changed key or button waits for the next frame; returning early leaves this
        // event at the front of the queue.
        if (!keys_changed.empty() || !buttons_changed.empty()) return taken;
        typed = true;
        break;
      case ToolkitEvent::Kind::Key:
        // A repeat changes no state, and neither does a press of a key already down or a release
        // of a key not down, so such events join any batch.
        if (event.repeat || event.down == keys_down_.contains(event.code)) break;
        if (keys_changed.contains(event.code) || typed || !buttons_changed.empty()) return taken;
        keys_changed.insert(event.code);
        if (event.down) keys_down_.insert(event.code);
        else keys_down_.erase(event.code);
        break;
      case ToolkitEvent::Kind::MouseButton:
        if (event.down == buttons_down_.contains(event.code)) break;
        if (buttons_changed.contains(event.code) || typed || !keys_changed.empty()) return taken;
        buttons_changed.insert(event.code);
        if (event.down) buttons_down_.insert(event.code);
        else buttons_down_.erase(event.code);
        break;
    }
    taken.push_back(event);
    queue_.pop_front();
  }
  return taken;
}

}  // namespace harborvale::gui
