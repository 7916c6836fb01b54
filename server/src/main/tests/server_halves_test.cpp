/*
 * Checks that run_server_halves reports exactly the first half to end, whether that half returns a
 * line, throws an exception or throws a non-exception. The other half is a HeldHalf that blocks
 * until the test releases it, which fixes the order of ends. `run` drives the supervisor on its
 * own thread and collects every line `end_process` receives.
 */
#include "harborvale/server/server_halves.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace harborvale::server {
namespace {

// A half that serves until the test lets it end, then returns `line`.
struct HeldHalf {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerHalf half(std::string line) {
    // Copies the shared future, so every half made from this HeldHalf waits on the same release.
    return [released = released, line] {
      released.wait();
      return line;
    };
  }
};

std::vector<std::string> run(ServerHalf http, ServerHalf relay, HeldHalf& held) {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::promise<void> ended;
  auto first_end = ended.get_future();
  std::thread supervisor([&] {
    run_server_halves(std::move(http), std::move(relay), [&](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      // A promise can be set only once, so a second report would throw here; call_once in
      // run_server_halves keeps it to one call.
      ended.set_value();
    });
  });
  // Only the first half to end is reported; the held one ends afterwards.
  EXPECT_EQ(first_end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Released only after the first end is seen, so the held half's line comes second and must be
  // dropped.
  held.release.set_value();
  supervisor.join();
  return lines;
}

TEST(ServerHalves, TheFirstHalfToEndIsReportedOnceWhateverTheWay) {
  const struct {
    const char* what;
    bool http_ends;  // else the relay ends first
    ServerHalf ending;
    std::string line;
  } cases[] = {
      {"HTTP serving stopped", true, [] { return std::string("HTTP half failed: serving stopped"); },
       "HTTP half failed: serving stopped"},
      {"HTTP start-up error", true, [] { return std::string("server failed: bind error on x: y"); },
       "server failed: bind error on x: y"},
      {"HTTP thread threw", true, []() -> std::string { throw std::runtime_error("boom"); },
       "HTTP half failed: boom"},
      {"HTTP thread threw a non-exception", true, []() -> std::string { throw 7; },
       "HTTP half failed: unknown exception"},
      {"relay returned", false, [] { return std::string("relay server failed: accept failed"); },
       "relay server failed: accept failed"},
      {"relay threw", false, []() -> std::string { throw std::logic_error("bad"); }, "relay half failed: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldHalf held;
    const auto lines = c.http_ends ? run(c.ending, held.half("relay ended later"), held)
                                   : run(held.half("HTTP ended later"), c.ending, held);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
  }
}

}  // namespace
}  // namespace harborvale::server
