#include "harborvale/logging/source_lines.hpp"

namespace harborvale::logging {

SourceLines::SourceLines(std::function<void(std::string_view line)> sink, Summary summary, Limits limits,
                         std::function<Clock::time_point()> now)
    : sink_(std::move(sink)), summary_(std::move(summary)), limits_(limits), now_(std::move(now)) {}

void SourceLines::end_windows(Clock::time_point now) {
  while (!windows_.empty() && now - windows_.front().started >= limits_.window) {
    const Window& over = windows_.front();
    if (over.left_out != 0) sink_(summary_(over.source, over.left_out));
    by_source_.erase(over.source);
    windows_.pop_front();
  }
  if (others_left_out_ != 0 && now - others_started_ >= limits_.window) {
    sink_(summary_(std::nullopt, others_left_out_));
    others_left_out_ = 0;
  }
}

void SourceLines::print(std::string_view source, std::string_view line) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  end_windows(now);
  auto found = by_source_.find(source);
  if (found == by_source_.end()) {
    if (windows_.size() >= limits_.max_sources) {
      if (others_left_out_++ == 0) others_started_ = now;
      return;
    }
    windows_.push_back(Window{std::string(source), now});
    // The key views the window's own copy, which stays put in the list.
    found = by_source_.emplace(windows_.back().source, std::prev(windows_.end())).first;
  }
  Window& window = *found->second;
  if (window.shown < limits_.shown_per_window) {
    ++window.shown;
    sink_(line);
  } else {
    ++window.left_out;
  }
}

void SourceLines::flush() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  end_windows(now);
}

std::size_t SourceLines::tracked_sources() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

}  // namespace harborvale::logging
