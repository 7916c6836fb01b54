#include "harborvale/logging/logger.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "harborvale/base/clock.hpp"

namespace harborvale::logging {

std::string_view to_string(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "UNKNOWN";
}

LogEntry::LogEntry(LogLevel level, std::string_view source, std::string_view message)
    : LogEntry(level, source, message, std::chrono::system_clock::now()) {}

LogEntry::LogEntry(LogLevel level, std::string_view source, std::string_view message,
                   std::chrono::system_clock::time_point at)
    : source(source), message(message), timestamp_ms(base::unix_ms(at)), level(level) {}

// Nothing inside these critical sections can fault, so a plain mutex serves:
// there is no half-updated log to report.
struct Logger::Shared {
  explicit Shared(std::size_t capacity) : capacity(capacity) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<LogEntry> entries;
};

Logger::Logger() : Logger(kDefaultCapacity) {}

Logger::Logger(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

Logger Logger::with_capacity(std::size_t capacity) { return Logger(capacity); }

void Logger::log(LogLevel level, std::string_view source, std::string_view message) const {
  LogEntry entry(level, source, message);  // the clock is read before locking
  std::lock_guard lock(shared_->mutex);
  if (!shared_->entries.empty() && shared_->entries.size() >= shared_->capacity) shared_->entries.pop_front();
  shared_->entries.push_back(std::move(entry));
}

std::vector<LogEntry> Logger::entries() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->entries.begin(), shared_->entries.end()};
}

void Logger::clear() const {
  std::lock_guard lock(shared_->mutex);
  shared_->entries.clear();
}

}  // namespace harborvale::logging
