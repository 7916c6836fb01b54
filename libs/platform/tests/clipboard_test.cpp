#include "harborvale/platform/clipboard.hpp"

#include <gtest/gtest.h>
// Xlib after gtest: its macros (None, Bool) would break gtest's templates.
#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "harborvale/platform/testing/xvfb.hpp"

extern char** environ;

namespace harborvale::platform {
namespace {

// xclip, a separate X client, in the foreground with its standard streams on pipes.
struct Xclip {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  explicit Xclip(std::vector<std::string> args) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    args.insert(args.begin(), {"xclip", "-quiet", "-selection", "clipboard"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    if (posix_spawnp(&pid, "xclip", &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start xclip");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }

  void write_and_close(std::string_view text) {
    ASSERT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(in);
    in = -1;
  }

  std::string read_all() {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(out, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  ~Xclip() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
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
  Xclip owner({"-i"});
  owner.write_and_close(text);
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
  Xclip picture({"-t", "image/png", "-i"});
  picture.write_and_close("\x89PNG not really");
  wait_for_owner(dpy);
  EXPECT_EQ(clipboard->read_text().value(), std::optional<std::string>());
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace harborvale::platform
