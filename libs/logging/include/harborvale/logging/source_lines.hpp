#pragma once

// Console lines of one kind that a stranger can cause (a failed send, a host
// parking again): each source (an address, a remote ID) shows at most a few
// lines per window; its repeats are counted and told in one summary line once
// its window is over, so one source looping cannot flood the console while
// every other source's first line still shows. The sources it keeps track of
// are themselves bounded: past `max_sources` with live windows, lines of
// further sources are counted together and told as one summary.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace harborvale::logging {

// Lines one source shows per window, and the window.
inline constexpr std::size_t kSourceLinesShownPerWindow = 5;
inline constexpr std::chrono::milliseconds kSourceLinesWindow{10000};
// Sources one kind tracks at once.
inline constexpr std::size_t kSourceLinesMaxSources = 4096;

class SourceLines {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t shown_per_window = kSourceLinesShownPerWindow;
    std::chrono::milliseconds window = kSourceLinesWindow;
    std::size_t max_sources = kSourceLinesMaxSources;
  };

  // The summary of `left_out` lines not shown: those of `source`, or, with
  // nullopt, those of sources beyond `max_sources`.
  using Summary = std::function<std::string(std::optional<std::string_view> source, std::size_t left_out)>;

  // `sink` takes one whole line and must not throw; it is called with the
  // lock held, so that a summary never comes before the lines it follows.
  SourceLines(std::function<void(std::string_view line)> sink, Summary summary, Limits limits,
              std::function<Clock::time_point()> now = Clock::now);

  // Any thread.
  void print(std::string_view source, std::string_view line);
  // Tells the summaries of windows that are over; call now and then.
  void flush();

  std::size_t tracked_sources() const;

 private:
  struct Window {
    std::string source;
    Clock::time_point started;
    std::size_t shown = 0;
    std::size_t left_out = 0;
  };
  // With the lock held.
  void end_windows(Clock::time_point now);

  const std::function<void(std::string_view line)> sink_;
  const Summary summary_;
  const Limits limits_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  // Oldest window first, so that those that are over are at the front.
  std::list<Window> windows_;
  std::unordered_map<std::string_view, std::list<Window>::iterator> by_source_;
  Clock::time_point others_started_{};
  std::size_t others_left_out_ = 0;
};

}  // namespace harborvale::logging
