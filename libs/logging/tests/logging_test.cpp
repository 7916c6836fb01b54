#include <gtest/gtest.h>

#include <thread>

#include "harborvale/logging/logger.hpp"
#include "harborvale/logging/monitor.hpp"

namespace harborvale::logging {
namespace {

std::vector<std::string> messages(const Logger& logger) {
  std::vector<std::string> out;
  for (const auto& e : logger.entries()) out.push_back(e.message);
  return out;
}

TEST(Logger, FullLogEvictsTheOldestEntry) {
  Logger logger;
  for (int i = 1; i <= 257; ++i) logger.log(LogLevel::Debug, "s", std::to_string(i));
  const auto entries = logger.entries();
  ASSERT_EQ(entries.size(), 256U);
  EXPECT_EQ(entries.front().message, "2");
  EXPECT_EQ(entries.back().message, "257");
}

TEST(Logger, CapacityZeroKeepsTheNewestEntryLikeOne) {
  for (const std::size_t capacity : {0U, 1U}) {
    const auto logger = Logger::with_capacity(capacity);
    logger.log(LogLevel::Info, "s", "first");
    logger.log(LogLevel::Info, "s", "second");
    EXPECT_EQ(messages(logger), std::vector<std::string>{"second"}) << capacity;
  }
  const auto three = Logger::with_capacity(3);
  for (const char* m : {"a", "b", "c", "d"}) three.log(LogLevel::Info, "s", m);
  EXPECT_EQ(messages(three), (std::vector<std::string>{"b", "c", "d"}));
}

TEST(Logger, ClearEmptiesTheSharedLog) {
  Logger logger;
  EXPECT_TRUE(logger.entries().empty());
  const Logger same = logger;
  logger.log(LogLevel::Warn, "s", "gone");
  logger.clear();
  same.log(LogLevel::Error, "src", "kept");
  const auto entries = logger.entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].source, "src");
  EXPECT_EQ(entries[0].message, "kept");
  EXPECT_EQ(entries[0].level, LogLevel::Error);
}

TEST(LogEntry, TimestampIsUnixMillisecondsAndZeroBefore1970) {
  using namespace std::chrono;
  const system_clock::time_point at{seconds(1'700'000'000) + nanoseconds(123'999'999)};
  EXPECT_EQ(LogEntry(LogLevel::Info, "s", "m", at).timestamp_ms, 1'700'000'000'123U);
  EXPECT_EQ(LogEntry(LogLevel::Info, "s", "m", system_clock::time_point{-seconds(5)}).timestamp_ms, 0U);

  const auto before = static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  const LogEntry now(LogLevel::Info, "s", "m");
  EXPECT_GE(now.timestamp_ms, before);
}

TEST(LogLevel, DisplayTexts) {
  EXPECT_EQ(fmt::format("{} {} {} {}", LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error),
            "DEBUG INFO WARN ERROR");
}

TEST(Monitor, CountsEventsPerSourceAndLevel) {
  Logger logger;
  Monitor monitor;
  record_event(logger, monitor, LogLevel::Info, "auth", "registered user");
  record_event(logger, monitor, LogLevel::Info, "auth", "authenticated user");
  record_event(logger, monitor, LogLevel::Info, "device", "registered device");

  EXPECT_EQ(monitor.count("auth", LogLevel::Info), 2U);
  EXPECT_EQ(monitor.count("device", LogLevel::Info), 1U);
  EXPECT_EQ(monitor.count("auth", LogLevel::Warn), 0U);
  EXPECT_EQ(monitor.snapshot(), (std::map<std::string, std::uint64_t>{{"auth:INFO", 2}, {"device:INFO", 1}}));
  EXPECT_EQ(messages(logger),
            (std::vector<std::string>{"registered user", "authenticated user", "registered device"}));

  monitor.record(LogEntry(LogLevel::Warn, "", "empty source"));
  monitor.record(LogEntry(LogLevel::Debug, "a:b", "colon"));
  EXPECT_EQ(monitor.snapshot().count(":WARN"), 1U);
  EXPECT_EQ(monitor.count("a:b", LogLevel::Debug), 1U);
}

TEST(Logging, HandlesAreSharedAcrossThreads) {
  const auto logger = Logger::with_capacity(1000);
  Monitor monitor;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) record_event(logger, monitor, LogLevel::Debug, "t", "m");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(logger.entries().size(), 400U);
  EXPECT_EQ(monitor.count("t", LogLevel::Debug), 400U);
}

}  // namespace
}  // namespace harborvale::logging
