/*
 * Tests how InputTrickle splits queued keys, characters and mouse buttons into per-frame batches,
 * and how button_down follows only the events already taken.
 */
#include "input_trickle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harborvale::gui {
namespace {

using Kind = ToolkitEvent::Kind;

// GLFW's key codes for backspace, left control, A and B.
constexpr int kBackspace = 259;
constexpr int kCtrl = 341;
constexpr int kA = 65;
constexpr int kB = 66;

ToolkitEvent press(int key) { return {.kind = Kind::Key, .code = key, .down = true}; }
ToolkitEvent release(int key) { return {.kind = Kind::Key, .code = key, .down = false}; }
ToolkitEvent repeat(int key) { return {.kind = Kind::Key, .code = key, .down = true, .repeat = true}; }
ToolkitEvent typed(char c) { return {.kind = Kind::Character, .code = c}; }
ToolkitEvent button(int b, bool down) { return {.kind = Kind::MouseButton, .code = b, .down = down}; }

// "+" marks down and "-" up. A repeat is also down, so it is tested first and shown as "r".
std::string describe(const ToolkitEvent& e) {
  switch (e.kind) {
    case Kind::Character:
      return std::string(1, static_cast<char>(e.code));
    case Kind::Key:
      return std::to_string(e.code) + (e.repeat ? "r" : e.down ? "+" : "-");
    case Kind::MouseButton:
      return "b" + std::to_string(e.code) + (e.down ? "+" : "-");
  }
  return "?";
}

// Each frame's share, written out, until nothing waits.
std::vector<std::string> frames_for(const std::vector<ToolkitEvent>& events) {
  InputTrickle trickle;
  for (const auto& e : events) trickle.push(e);
  std::vector<std::string> frames;
  // The cap of 100 ends the loop if take_frame stops making progress, so a broken trickle fails
  // the test instead of hanging it.
  while (trickle.pending() && frames.size() < 100) {
    std::string frame;
    // Events within one frame are joined by single spaces.
    for (const auto& e : trickle.take_frame()) frame += (frame.empty() ? "" : " ") + describe(e);
    frames.push_back(frame);
  }
  return frames;
}

TEST(InputTrickle, EachFrameTakesEventsInOrderUntilOneWouldUndoOrReorderWhatItTook) {
  std::vector<ToolkitEvent> six_backspaces;
  for (int i = 0; i < 6; ++i) {
    six_backspaces.push_back(press(kBackspace));
    six_backspaces.push_back(release(kBackspace));
  }
  std::vector<std::string> every_edge_its_own_frame;
  for (int i = 0; i < 6; ++i) {
    every_edge_its_own_frame.push_back("259+");
    every_edge_its_own_frame.push_back("259-");
  }
  const struct {
    const char* name;
    std::vector<ToolkitEvent> events;
    std::vector<std::string> frames;
  } cases[] = {
      {"quick presses of one key", six_backspaces, every_edge_its_own_frame},
      {"typing: a key never shares a frame with text it could overtake",
       {press(kA), typed('a'), release(kA), press(kB), typed('b'), release(kB)},
       {"65+", "a", "65- 66+", "b", "66-"}},
      {"a chord goes in together", {press(kCtrl), press(kA), release(kA), release(kCtrl)}, {"341+ 65+", "65- 341-"}},
      {"repeats and unchanged states hold nothing back",
       {press(kBackspace), repeat(kBackspace), repeat(kBackspace), release(kBackspace)},
       {"259+ 259r 259r", "259-"}},
      {"a click after typing waits for the text", {typed('x'), button(0, true), button(0, false)}, {"x", "b0+", "b0-"}},
      {"text alone goes in at once", {typed('a'), typed('b'), typed('c')}, {"a b c"}},
      {"a key after a click waits", {button(0, true), press(kBackspace), button(1, true)}, {"b0+", "259+", "b1+"}},
  };
  // Each case gets its own trickle, and its name is printed when the frames differ.
  for (const auto& c : cases) {
    EXPECT_EQ(frames_for(c.events), c.frames) << c.name;
  }
}

TEST(InputTrickle, ButtonsAreDownAsOfTheEventsTaken) {
  InputTrickle trickle;
  trickle.push(button(0, true));
  trickle.push(button(0, false));
  EXPECT_TRUE(trickle.pending());
  // The first frame takes only the press, since the release would undo it.
  trickle.take_frame();
  // A click shorter than a frame is down for one frame.
  EXPECT_TRUE(trickle.button_down(0));
  EXPECT_TRUE(trickle.pending());
  // The second frame takes the release, which empties the queue.
  trickle.take_frame();
  EXPECT_FALSE(trickle.button_down(0));
  EXPECT_FALSE(trickle.pending());
  // A frame taken from an empty queue is empty.
  EXPECT_TRUE(trickle.take_frame().empty());
}

}  // namespace
}  // namespace harborvale::gui
