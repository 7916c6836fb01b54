#pragma once

// Counts of log entries per source and level, keyed "source:LEVEL".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "harborvale/logging/log_level.hpp"
#include "harborvale/logging/logger.hpp"

namespace harborvale::logging {

// Handle on one shared set of counters; safe to use from any thread.
class Monitor {
 public:
  Monitor();

  void record(const LogEntry& entry) const;
  // 0 for a key never counted.
  std::uint64_t count(std::string_view source, LogLevel level) const;
  std::map<std::string, std::uint64_t> snapshot() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Logs the event, then counts it; never holds both locks at once.
void record_event(const Logger& logger, const Monitor& monitor, LogLevel level, std::string_view source,
                  std::string_view message);

}  // namespace harborvale::logging
