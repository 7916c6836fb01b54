#pragma once

// A bounded in-memory log. Nothing is printed or written anywhere; entries
// stay in memory until the last handle goes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harborvale/logging/log_level.hpp"

namespace harborvale::logging {

struct LogEntry {
  std::string source;
  std::string message;
  std::uint64_t timestamp_ms = 0;  // Unix milliseconds; 0 for a clock before 1970
  LogLevel level = LogLevel::Info;

  LogEntry() = default;
  // Stamped with the system clock now, or with `at`.
  LogEntry(LogLevel level, std::string_view source, std::string_view message);
  LogEntry(LogLevel level, std::string_view source, std::string_view message,
           std::chrono::system_clock::time_point at);

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Handle on one shared log: copies append to and read the same entries. Safe
// to use from any thread.
class Logger {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;

  Logger();
  // Keeps the `capacity` newest entries; 0 keeps the newest one, like 1.
  static Logger with_capacity(std::size_t capacity);

  void log(LogLevel level, std::string_view source, std::string_view message) const;
  // Copies of all entries, oldest first.
  std::vector<LogEntry> entries() const;
  void clear() const;

 private:
  struct Shared;
  explicit Logger(std::size_t capacity);
  std::shared_ptr<Shared> shared_;
};

}  // namespace harborvale::logging
