#include "harborvale/platform/clipboard.hpp"

#include <gtest/gtest.h>

#include "harborvale/test_support/child_process.hpp"
// Xlib after gtest: its macros (None, Bool) would break gtest's templates.
#include <X11/Xlib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "harborvale/platform/testing/xvfb.hpp"

namespace harborvale::platform {
namespace {

// xclip, a separate X client, in the foreground, reading `input` and
// writing into a folder of its own.
class Xclip {
 public:
  explicit Xclip(std::vector<std::string> args, std::string_view input = "") {
    write_input(dir_.path() / "input", input);
    args.insert(args.begin(), {"-quiet", "-selection", "clipboard"});
    child_.emplace("xclip", std::move(args), test_support::Environment{}, dir_.path(), "xclip",
                   test_support::ChildIo{.input = dir_.path() / "input", .output_to_pipe = false});
  }

  // Everything it wrote, once it has ended.
  std::string read_all() {
    (void)child_->wait_exit();
    return child_->out();
  }

 private:
  static void write_input(const std::filesystem::path& file, std::string_view input) {
    std::ofstream out(file, std::ios::binary);
    ASSERT_TRUE(out.write(input.data(), static_cast<std::streamsize>(input.size())).flush());
  }

  test_support::TempDir dir_;
  std::optional<test_support::Child> child_;
};

void wait_for_owner(Display* dpy) {
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  for (int i = 0; i < 500 && XGetSelectionOwner(dpy, clipboard) == None; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(X11Clipboard, TextWeWriteIsReadByAnotherClient) {
  testing::Xvfb xvfb(64, 48);
  auto clipboard = make_clipboard_facility();
  const std::string text = "  olá, 世界 😀\nsegunda linha ";
  ASSERT_TRUE(clipboard->write_text(text).has_value());

  Xclip reader({"-o", "-target", "UTF8_STRING"});
  EXPECT_EQ(reader.read_all(), text);
  // And we see our own text without a round trip.
  EXPECT_EQ(clipboard->read_text().value(), std::optional<std::string>(text));

  // A text no single request can carry is refused; the clipboard keeps its text.
  auto too_large = clipboard->write_text(std::string(20'000'000, 'y'));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), "text too large for the X clipboard");
  Xclip again({"-o", "-target", "UTF8_STRING"});
  EXPECT_EQ(again.read_all(), text);
}

TEST(X11Clipboard, TextOfAnotherClientIsRead) {
  testing::Xvfb xvfb(64, 48);
  Display* dpy = xvfb.open();
  const std::string text = "de outro cliente: ação 😀";
  Xclip owner({"-i"}, text);
  wait_for_owner(dpy);

  auto clipboard = make_clipboard_facility();
  EXPECT_EQ(clipboard->read_text().value(), std::optional<std::string>(text));
  XCloseDisplay(dpy);
}

TEST(X11Clipboard, NoOwnerOrNoTextGivesNone) {
  testing::Xvfb xvfb(64, 48);
  auto clipboard = make_clipboard_facility();
  EXPECT_EQ(clipboard->read_text().value(), std::optional<std::string>());

  Display* dpy = xvfb.open();
  Xclip picture({"-t", "image/png", "-i"}, "\x89PNG not really");
  wait_for_owner(dpy);
  EXPECT_EQ(clipboard->read_text().value(), std::optional<std::string>());
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace harborvale::platform
