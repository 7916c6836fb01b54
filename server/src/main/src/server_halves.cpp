/*
 * Runs the HTTP and relay halves side by side and passes the line of whichever half returns or
 * throws first to `end_process`. `run_half` turns any exception into a line naming its half. HTTP
 * runs on its own thread and relay on the caller's, and a shared once_flag lets only the first
 * line through.
 */
#include "harborvale/server/server_halves.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace harborvale::server {
namespace {

std::string run_half(const ServerHalf& half, std::string_view name) noexcept {
  try {
    return half();
  } catch (const std::exception& e) {
    try {
      return fmt::format("{} half failed: {}", name, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return fmt::format("{} half failed: unknown exception", name);
}

}  // namespace

void run_server_halves(ServerHalf http, ServerHalf relay, std::function<void(const std::string& line)> end_process) {
  // Whichever half ends first names the failure; the other one's end, if it
  // comes, is the consequence.
  auto first = std::make_shared<std::once_flag>();
  const auto report = [first, end_process](const std::string& line) {
    std::call_once(*first, [&] { end_process(line); });
  };
  std::thread http_thread([http = std::move(http), report] { report(run_half(http, "HTTP")); });
  report(run_half(relay, "relay"));
  http_thread.join();
}

void end_server_process(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  // `_Exit` flushes nothing and runs no destructors or atexit handlers, so every output stream is
  // flushed here first; the other half's thread is not waited for.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace harborvale::server
