/*
 * Checks the input mapping on fixed cases: the key table's numeric codes, order-keeping key
 * collection, aspect fitting, pointer-to-pixel mapping with clamping and NaN, and the messages one
 * frame produces. The FrameInputTest fixture holds an unconnected session with a 2048x1024 frame
 * under a 1024x512 area. Each area unit is therefore two picture pixels, and the expected pixels
 * are exact.
 */
#include "harborvale/viewer/input_mapping.hpp"

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cmath>
#include <limits>

namespace harborvale::viewer {
namespace {

using protocol::InputMessage;

// Codes are written as numbers, so the values of the vk constants are checked too, for both the
// pressed and the released flag.
TEST(KeyTableTest, ForwardedKeysMapToVirtualKeyCodes) {
  struct Case {
    int key;
    std::uint32_t code;
  };
  const Case cases[] = {
      {GLFW_KEY_DOWN, 40},      {GLFW_KEY_LEFT, 37},   {GLFW_KEY_RIGHT, 39},     {GLFW_KEY_UP, 38},
      {GLFW_KEY_ESCAPE, 27},    {GLFW_KEY_TAB, 9},     {GLFW_KEY_BACKSPACE, 8},  {GLFW_KEY_ENTER, 13},
      {GLFW_KEY_INSERT, 45},    {GLFW_KEY_DELETE, 46}, {GLFW_KEY_HOME, 36},      {GLFW_KEY_END, 35},
      {GLFW_KEY_PAGE_UP, 33},   {GLFW_KEY_PAGE_DOWN, 34}, {GLFW_KEY_F1, 112},    {GLFW_KEY_F2, 113},
      {GLFW_KEY_F11, 122},      {GLFW_KEY_F12, 123},    {GLFW_KEY_KP_ENTER, 13},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_to_virtual_key({c.key, true}), (VirtualKey{c.code, true})) << c.key;
    EXPECT_EQ(key_to_virtual_key({c.key, false}), (VirtualKey{c.code, false})) << c.key;
  }
}

// F13 and F25 check the upper end of the F-key range; the other keys have no case in the table at
// all.
TEST(KeyTableTest, OtherKeysAreNotForwarded) {
  for (const int key : {GLFW_KEY_SPACE, GLFW_KEY_A, GLFW_KEY_0, GLFW_KEY_COMMA, GLFW_KEY_LEFT_SHIFT,
                        GLFW_KEY_LEFT_CONTROL, GLFW_KEY_F13, GLFW_KEY_F25, GLFW_KEY_KP_1, GLFW_KEY_UNKNOWN}) {
    EXPECT_EQ(key_to_virtual_key({key, true}), std::nullopt) << key;
  }
}

TEST(KeyTableTest, CollectKeepsMappedEventsInOrderWithRepeats) {
  const KeyEvent events[] = {{GLFW_KEY_A, true},    {GLFW_KEY_DOWN, true}, {GLFW_KEY_DOWN, true},
                             {GLFW_KEY_DOWN, true}, {GLFW_KEY_A, false},   {GLFW_KEY_DOWN, false}};
  // A is dropped on both press and release, and each repeated Down press stays a separate entry,
  // in input order.
  EXPECT_EQ(collect_key_events(events),
            (std::vector<VirtualKey>{{40, true}, {40, true}, {40, true}, {40, false}}));
}

TEST(AspectFitTest, PictureKeepsItsAspectInsideTheArea) {
  const auto square = fit_picture({1366, 768}, {1000, 1000});
  EXPECT_FLOAT_EQ(square.x, 1000);
  EXPECT_NEAR(square.y, 562.2, 0.05);
  const auto wide = fit_picture({1366, 768}, {2000, 500});
  EXPECT_NEAR(wide.x, 889.3, 0.05);
  EXPECT_FLOAT_EQ(wide.y, 500);
  // An area without height gives an empty picture, not a division by zero.
  EXPECT_EQ(fit_picture({1366, 768}, {300, 0}), (Vec2{0, 0}));
}

TEST(PointerMappingTest, PositionsArePicturePixelsClampedToThePicture) {
  // The area starts at (100, 50) and is half the frame in each direction. For example, (441.5,
  // 242) is 341.5/683 and 192/384, both 0.5, which gives (683, 384). (100.4, 50.4) gives 0.8
  // pixels, truncated to 0.
  const Rect area{{100, 50}, {683, 384}};
  const FrameSize frame{1366, 768};
  struct Case {
    Vec2 pointer;
    PointerPosition expected;
  };
  const Case cases[] = {
      {{100, 50}, {0, 0}},
      {{783, 434}, {1366, 768}},        // bottom-right edge: width and height inclusive
      {{100.4f, 50.4f}, {0, 0}},        // within the first pixel: truncated toward zero
      {{441.5f, 242}, {683, 384}},
      {{0, 0}, {0, 0}},                 // outside: clamped
      {{5000, 5000}, {1366, 768}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pointer_to_picture(c.pointer, area, frame), c.expected) << c.pointer.x << "," << c.pointer.y;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN compares false against both clamp bounds, so only to_i32 keeps it from reaching the
  // integer cast.
  EXPECT_EQ(pointer_to_picture({nan, nan}, area, frame), (PointerPosition{0, 0}));
  // An empty area counts as one unit wide rather than dividing by zero.
  EXPECT_EQ(pointer_to_picture({10, 10}, Rect{{10, 10}, {0, 0}}, frame), (PointerPosition{0, 0}));
}

class FrameInputTest : public ::testing::Test {
 protected:
  // The default transport is never connected. Only frame_size matters here, since without it no
  // move is produced.
  FrameInputTest() : session(transport::WebSocketTransport(), 42) { session.frame_size = FrameSize{2048, 1024}; }

  ViewerInput over_picture(Vec2 pointer) {
    ViewerInput input;
    input.hovered = true;
    input.pointer = pointer;
    // Half the picture's size, in powers of two so the expected pixels are exact.
    input.area = Rect{{0, 0}, {1024, 512}};
    return input;
  }

  RemoteSession session;
};

TEST_F(FrameInputTest, OneFrameSendsInTheFixedOrder) {
  auto input = over_picture({10, 20});
  input.primary_click = true;
  input.secondary_click = true;
  input.scroll = {0, -2};
  input.text = "ab";
  input.keys = {{GLFW_KEY_ENTER, true}, {GLFW_KEY_ENTER, false}};
  // (10, 20) doubled is (20, 40). The Enter press and release become KeyDown 13 and KeyUp 13,
  // after the text.
  EXPECT_EQ(frame_input_messages(session, input),
            (std::vector<InputMessage>{InputMessage::MoveMouse{20, 40}, InputMessage::Click{0}, InputMessage::Click{1},
                                       InputMessage::Scroll{0, -2}, InputMessage::TypeText{"ab"},
                                       InputMessage::KeyDown{13}, InputMessage::KeyUp{13}}));
  EXPECT_EQ(session.last_pointer, (PointerPosition{20, 40}));
}

TEST_F(FrameInputTest, PointerWithinOnePixelOrBackAtTheSamePixelSendsNothing) {
  // The first call sends the move to (20, 40). (10.3, 20.3) maps to (20.6, 40.6), which truncates
  // to the same pixel. An unhovered frame sends no move and leaves last_pointer alone, so
  // returning to (10, 20) sends nothing. (11, 20) is a new pixel, (22, 40).
  EXPECT_EQ(frame_input_messages(session, over_picture({10, 20})).size(), 1u);
  EXPECT_TRUE(frame_input_messages(session, over_picture({10.3f, 20.3f})).empty());
  ViewerInput away = over_picture({10, 20});
  away.hovered = false;
  EXPECT_TRUE(frame_input_messages(session, away).empty());
  EXPECT_TRUE(frame_input_messages(session, over_picture({10, 20})).empty());
  EXPECT_EQ(frame_input_messages(session, over_picture({11, 20})),
            (std::vector<InputMessage>{InputMessage::MoveMouse{22, 40}}));
}

TEST_F(FrameInputTest, SpaceBarArrivesAsTextOnly) {
  // Spends the first move, so the next call holds only the messages under test.
  auto input = over_picture({10, 20});
  (void)frame_input_messages(session, input);
  input.text = " ";
  input.keys = {{GLFW_KEY_SPACE, true}, {GLFW_KEY_SPACE, false}};
  // Space has no virtual key, so its press and release add nothing beyond the text.
  EXPECT_EQ(frame_input_messages(session, input), (std::vector<InputMessage>{InputMessage::TypeText{" "}}));
}

TEST_F(FrameInputTest, HeldArrowRepeatsKeyDownThenOneKeyUp) {
  auto input = over_picture({10, 20});
  (void)frame_input_messages(session, input);
  input.keys = {{GLFW_KEY_DOWN, true}, {GLFW_KEY_DOWN, true}, {GLFW_KEY_DOWN, true}, {GLFW_KEY_DOWN, false}};
  // Every press, repeated or not, becomes its own KeyDown.
  EXPECT_EQ(frame_input_messages(session, input),
            (std::vector<InputMessage>{InputMessage::KeyDown{40}, InputMessage::KeyDown{40}, InputMessage::KeyDown{40},
                                       InputMessage::KeyUp{40}}));
}

TEST_F(FrameInputTest, OutsideThePictureOnlyClicksAreSent) {
  ViewerInput input = over_picture({10, 20});
  input.hovered = false;
  input.primary_click = true;
  input.scroll = {3, 3};
  input.text = "x";
  input.keys = {{GLFW_KEY_ENTER, true}};
  // Scroll, text and keys need hovering; the click does not. No move is sent, so last_pointer
  // stays unset.
  EXPECT_EQ(frame_input_messages(session, input), (std::vector<InputMessage>{InputMessage::Click{0}}));
  EXPECT_EQ(session.last_pointer, std::nullopt);
}

TEST_F(FrameInputTest, WithoutAPicturePointerIsNotSentButKeysAre) {
  session.frame_size.reset();
  auto input = over_picture({10, 20});
  input.keys = {{GLFW_KEY_TAB, true}};
  // Without a frame size the pointer cannot be mapped, so a hovering pointer sends no move, while
  // keys still go.
  EXPECT_EQ(frame_input_messages(session, input), (std::vector<InputMessage>{InputMessage::KeyDown{9}}));
}

TEST_F(FrameInputTest, ScrollBelowHalfANotchIsDroppedAndLargeValuesSaturate) {
  auto input = over_picture({10, 20});
  (void)frame_input_messages(session, input);
  input.scroll = {0.5f, -0.5f};
  // 0.5 is not above the threshold on either axis, so nothing is sent. Next, 1.9 truncates to 1
  // and -1e20 saturates to the int32 minimum. Then NaN on x gives 0, while 1e20 on y passes the
  // threshold and saturates to the maximum.
  EXPECT_TRUE(frame_input_messages(session, input).empty());
  input.scroll = {1.9f, -1e20f};
  EXPECT_EQ(frame_input_messages(session, input),
            (std::vector<InputMessage>{InputMessage::Scroll{1, std::numeric_limits<std::int32_t>::min()}}));
  input.scroll = {std::numeric_limits<float>::quiet_NaN(), 1e20f};
  EXPECT_EQ(frame_input_messages(session, input),
            (std::vector<InputMessage>{InputMessage::Scroll{0, std::numeric_limits<std::int32_t>::max()}}));
}

}  // namespace
}  // namespace harborvale::viewer
