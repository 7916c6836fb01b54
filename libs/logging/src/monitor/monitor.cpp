#include "harborvale/logging/monitor.hpp"

#include <mutex>

#include <fmt/format.h>

namespace harborvale::logging {
namespace {

std::string key_of(std::string_view source, LogLevel level) { return fmt::format("{}:{}", source, level); }

}  // namespace

struct Monitor::Shared {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> counts;
};

Monitor::Monitor() : shared_(std::make_shared<Shared>()) {}

void Monitor::record(const LogEntry& entry) const {
  auto key = key_of(entry.source, entry.level);
  std::lock_guard lock(shared_->mutex);
  ++shared_->counts[std::move(key)];
}

std::uint64_t Monitor::count(std::string_view source, LogLevel level) const {
  const auto key = key_of(source, level);
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->counts.find(key);
  return it == shared_->counts.end() ? 0 : it->second;
}

std::map<std::string, std::uint64_t> Monitor::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->counts.begin(), shared_->counts.end()};
}

void record_event(const Logger& logger, const Monitor& monitor, LogLevel level, std::string_view source,
                  std::string_view message) {
  logger.log(level, source, message);
  monitor.record(LogEntry(level, source, message));
}

}  // namespace harborvale::logging
