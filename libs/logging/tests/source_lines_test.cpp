#include "harborvale/logging/source_lines.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harborvale::logging {
namespace {

using namespace std::chrono_literals;

struct Console {
  std::vector<std::string> lines;
  SourceLines::Clock::time_point now{};

  SourceLines make(SourceLines::Limits limits) {
    return SourceLines(
        [this](std::string_view line) { lines.emplace_back(line); },
        [](std::optional<std::string_view> source, std::size_t left_out) {
          return source ? fmt::format("{} more from {}", left_out, *source) : fmt::format("{} more from others", left_out);
        },
        limits, [this] { return now; });
  }
};

TEST(SourceLines, OneSourceRepeatingShowsItsAllowanceThenOneCountPerWindow) {
  Console console;
  auto lines = console.make({.shown_per_window = 2, .window = 10s, .max_sources = 8});
  for (int i = 0; i < 1000; ++i) lines.print("a", "line a");
  EXPECT_EQ(console.lines, (std::vector<std::string>{"line a", "line a"}));

  console.now += 9s;
  lines.flush();
  EXPECT_EQ(console.lines.size(), 2u);
  console.now += 1s;
  lines.flush();
  EXPECT_EQ(console.lines.back(), "998 more from a");
  EXPECT_EQ(lines.tracked_sources(), 0u);

  // The next window starts afresh.
  lines.print("a", "line a");
  EXPECT_EQ(console.lines.back(), "line a");
  EXPECT_EQ(console.lines.size(), 4u);
}

TEST(SourceLines, AnotherSourcesFirstLineShowsWhileOneFloods) {
  Console console;
  auto lines = console.make({.shown_per_window = 1, .window = 10s, .max_sources = 8});
  for (int i = 0; i < 100; ++i) lines.print("flooder", "from flooder");
  lines.print("quiet", "from quiet");
  EXPECT_EQ(console.lines, (std::vector<std::string>{"from flooder", "from quiet"}));
  // A window over is told at the next line, without a flush.
  console.now += 10s;
  lines.print("quiet", "from quiet");
  EXPECT_EQ(console.lines, (std::vector<std::string>{"from flooder", "from quiet", "99 more from flooder", "from quiet"}));
}

TEST(SourceLines, SourcesPastTheCapAreCountedTogether) {
  Console console;
  auto lines = console.make({.shown_per_window = 1, .window = 10s, .max_sources = 3});
  for (int i = 0; i < 100; ++i) lines.print(std::to_string(i), "line");
  EXPECT_EQ(console.lines.size(), 3u);
  EXPECT_EQ(lines.tracked_sources(), 3u);
  console.now += 10s;
  lines.flush();
  EXPECT_EQ(console.lines.back(), "97 more from others");
  // Room again once the windows are over.
  lines.print("late", "late line");
  EXPECT_EQ(console.lines.back(), "late line");
}

}  // namespace
}  // namespace harborvale::logging
