#include "harborvale/host/input_injector.hpp"

#include <gtest/gtest.h>

#include "harborvale/platform/testing/fakes.hpp"

namespace harborvale::host {
namespace {

using platform::KeyRecord;
using platform::MouseRecord;
using platform::testing::RecordingInputSink;
using Records = std::vector<platform::InputRecord>;

TEST(InputInjector, MoveMouseScalesClampedPixelsToAbsoluteRange) {
  struct Case {
    std::int32_t x, y, dx, dy;
  };
  const Case cases[] = {
      {960, 540, 32767, 32767},
      {-5, 5000, 0, 65535},
      {1920, 1080, 65535, 65535},
      {0, 0, 0, 0},
      {INT32_MIN, INT32_MAX, 0, 65535},
  };
  for (const auto& c : cases) {
    RecordingInputSink sink({1920, 1080});
    WindowsInputInjector injector(sink);
    ASSERT_TRUE(injector.move_mouse(c.x, c.y));
    EXPECT_EQ(sink.records, (Records{MouseRecord{c.dx, c.dy, 0, 0x8001}})) << c.x << "," << c.y;
  }
}

TEST(InputInjector, MoveMouseTreatsUnreadableScreenAsOnePixel) {
  RecordingInputSink sink({0, -3});
  WindowsInputInjector injector(sink);
  ASSERT_TRUE(injector.move_mouse(1, 7));
  EXPECT_EQ(sink.records, (Records{MouseRecord{65535, 65535, 0, 0x8001}}));
}

TEST(InputInjector, ButtonsSendTheirFlagsInOrder) {
  RecordingInputSink sink;
  WindowsInputInjector injector(sink);
  ASSERT_TRUE(injector.mouse_down(1));
  ASSERT_TRUE(injector.mouse_up(2));
  ASSERT_TRUE(injector.click(2));
  EXPECT_EQ(sink.records, (Records{MouseRecord{0, 0, 0, 0x0008}, MouseRecord{0, 0, 0, 0x0040},
                                   MouseRecord{0, 0, 0, 0x0020}, MouseRecord{0, 0, 0, 0x0040}}));

  sink.records.clear();
  ASSERT_TRUE(injector.double_click(0));
  EXPECT_EQ(sink.records, (Records{MouseRecord{0, 0, 0, 0x0002}, MouseRecord{0, 0, 0, 0x0004},
                                   MouseRecord{0, 0, 0, 0x0002}, MouseRecord{0, 0, 0, 0x0004}}));
}

TEST(InputInjector, UnsupportedButtonFailsBeforeSendingAnything) {
  RecordingInputSink sink;
  WindowsInputInjector injector(sink);
  for (auto op : {&WindowsInputInjector::mouse_down, &WindowsInputInjector::mouse_up,
                  &WindowsInputInjector::click, &WindowsInputInjector::double_click}) {
    auto result = (injector.*op)(3);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HostError::Kind::Input);
    EXPECT_EQ(result.error().display(), "input failed: unsupported mouse button: 3");
  }
  EXPECT_TRUE(sink.records.empty());
}

TEST(InputInjector, ScrollSendsVerticalThenHorizontalSaturated) {
  struct Case {
    std::int32_t dx, dy;
    Records expected;
  };
  const Case cases[] = {
      {0, 0, {}},
      {2, -1, {MouseRecord{0, 0, -120, 0x0800}, MouseRecord{0, 0, 240, 0x1000}}},
      {0, 20000000, {MouseRecord{0, 0, 2147483647, 0x0800}}},
      {-20000000, 0, {MouseRecord{0, 0, -2147483647 - 1, 0x1000}}},
  };
  for (const auto& c : cases) {
    RecordingInputSink sink;
    WindowsInputInjector injector(sink);
    ASSERT_TRUE(injector.scroll(c.dx, c.dy));
    EXPECT_EQ(sink.records, c.expected) << c.dx << "," << c.dy;
  }
}

TEST(InputInjector, KeysAndTextBecomeKeyboardRecords) {
  RecordingInputSink sink;
  WindowsInputInjector injector(sink);
  ASSERT_TRUE(injector.key_down(0x41));
  ASSERT_TRUE(injector.key_up(0x41));
  EXPECT_EQ(sink.records, (Records{KeyRecord{0x41, 0, 0}, KeyRecord{0x41, 0, 0x0002}}));

  sink.records.clear();
  ASSERT_TRUE(injector.type_text(""));
  EXPECT_TRUE(sink.records.empty());
  ASSERT_TRUE(injector.type_text("\u00e9\U0001F600"));
  EXPECT_EQ(sink.records,
            (Records{KeyRecord{0, 0x00E9, 4}, KeyRecord{0, 0x00E9, 6}, KeyRecord{0, 0xD83D, 4},
                     KeyRecord{0, 0xD83D, 6}, KeyRecord{0, 0xDE00, 4}, KeyRecord{0, 0xDE00, 6}}));
}

TEST(InputInjector, StopsAtTheFirstRefusedEventAndNamesTheSend) {
  struct Case {
    std::function<std::expected<void, HostError>(WindowsInputInjector&)> op;
    std::size_t sent_before_refusal;
    const char* error;
  };
  const Case cases[] = {
      {[](auto& i) { return i.double_click(0); }, 2, "input failed: input send failed: SendInput(mouse) failed"},
      {[](auto& i) { return i.scroll(1, 1); }, 1, "input failed: input send failed: SendInput(mouse) failed"},
      {[](auto& i) { return i.move_mouse(1, 1); }, 0, "input failed: input send failed: SendInput(mouse) failed"},
      {[](auto& i) { return i.key_up(0x10); }, 0, "input failed: input send failed: SendInput(key) failed"},
      {[](auto& i) { return i.type_text("abc"); }, 3, "input failed: input send failed: SendInput(unicode) failed"},
  };
  for (const auto& c : cases) {
    RecordingInputSink sink;
    sink.accept_count = c.sent_before_refusal;
    WindowsInputInjector injector(sink);
    auto result = c.op(injector);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(sink.records.size(), c.sent_before_refusal);
  }
}

}  // namespace
}  // namespace harborvale::host
