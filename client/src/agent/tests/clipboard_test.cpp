#include "harborvale/host/clipboard.hpp"

#include <gtest/gtest.h>

#include "harborvale/platform/testing/fakes.hpp"
#include "harborvale/platform/testing/xvfb.hpp"

namespace harborvale::host {
namespace {

using platform::testing::FakeClipboard;

struct Wrapped {
  FakeClipboard* fake;
  HostClipboard clipboard;
};

Wrapped make() {
  auto fake = std::make_unique<FakeClipboard>();
  FakeClipboard* raw = fake.get();
  return {raw, HostClipboard(std::move(fake))};
}

TEST(HostClipboard, ReadGivesNoneForMissingOrBlankTextAndKeepsOtherTextAsIs) {
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \n\r\n\t \u3000", std::nullopt},
      {"  x ", "  x "},
      {"olá\n", "olá\n"},
  };
  for (const auto& c : cases) {
    auto w = make();
    w.fake->content = c.content;
    auto read = get_clipboard_text(w.clipboard);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ((*read)->text, *c.expected);
    }
  }
}

TEST(HostClipboard, WriteHandsEveryTextOverUnchecked) {
  auto w = make();
  for (const char* text : {"", "   ", "abc"}) {
    ASSERT_TRUE(set_clipboard_text(w.clipboard, protocol::ClipboardText{text}));
  }
  EXPECT_EQ(w.fake->writes, (std::vector<std::string>{"", "   ", "abc"}));
}

TEST(HostClipboard, FacilityFailuresAndPoisonedLockAreWrapped) {
  auto w = make();
  w.fake->read_error = "no display";
  w.fake->write_error = "owner refused";
  EXPECT_EQ(get_clipboard_text(w.clipboard).error().display(),
            "clipboard failed: clipboard unavailable: no display");
  EXPECT_EQ(set_clipboard_text(w.clipboard, {"x"}).error().display(),
            "clipboard failed: clipboard unavailable: owner refused");

  w.fake->read_error.reset();
  w.fake->write_error.reset();
  w.clipboard.poison();
  EXPECT_EQ(get_clipboard_text(w.clipboard).error().display(),
            "clipboard failed: clipboard lock poisoned");
  EXPECT_EQ(set_clipboard_text(w.clipboard, {"x"}).error().display(),
            "clipboard failed: clipboard lock poisoned");
  EXPECT_TRUE(w.fake->writes.empty());
}

TEST(HostClipboard, SystemClipboardRoundTripUnderX11) {
  platform::testing::Xvfb xvfb(64, 48);
  HostClipboard clipboard;
  EXPECT_EQ(get_clipboard_text(clipboard).value(), std::nullopt);  // nothing owns it yet
  auto blank = set_clipboard_text(clipboard, {" \n\t "});
  ASSERT_TRUE(blank.has_value()) << blank.error().display();
  EXPECT_EQ(get_clipboard_text(clipboard).value(), std::nullopt);
  auto text = set_clipboard_text(clipboard, {"  x "});
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(get_clipboard_text(clipboard).value(), protocol::ClipboardText{"  x "});
}

}  // namespace
}  // namespace harborvale::host
