#include "frame_input.hpp"

#include <gtest/gtest.h>

#include <string>

#include "redraw_policy.hpp"

namespace harborvale::gui {
namespace {

using namespace std::chrono_literals;

TEST(FrameInput, TypedCharactersJoinIntoOneUtf8TextWithoutControls) {
  FrameInput input;
  for (unsigned int c : {0x61u, 0x20u, 0xE7u, 0x20ACu, 0x1F600u,  // a, space, c-cedilla, euro, emoji
                         0x08u, 0x0Du, 0x7Fu,                      // backspace, carriage return, delete
                         0xD800u, 0x110000u}) {                    // a surrogate, beyond Unicode
    add_typed_character(input, c);
  }
  EXPECT_EQ(input.text, "a \xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(RedrawPolicy, InputIsFollowedAtOnceBySettleFramesThenTheStatesInterval) {
  RedrawPolicy policy;
  // The first frames lay the window out.
  EXPECT_EQ(policy.next_wait(200ms), 0ms);
  EXPECT_EQ(policy.next_wait(200ms), 0ms);
  EXPECT_EQ(policy.next_wait(200ms), 200ms);
  EXPECT_EQ(policy.next_wait(30ms), 30ms);

  policy.note_input();
  EXPECT_EQ(policy.next_wait(200ms), 0ms);
  EXPECT_EQ(policy.next_wait(200ms), 0ms);
  EXPECT_EQ(policy.next_wait(200ms), 200ms);
}

}  // namespace
}  // namespace harborvale::gui
