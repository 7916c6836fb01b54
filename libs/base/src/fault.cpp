#include "harborvale/base/fault.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>

namespace harborvale::base {

void internal_fault(std::string_view message) { throw InternalFault(std::string(message)); }

void report_fault(std::string_view thread_name, std::string_view what) noexcept {
  try {
    std::string line = "thread '";
    line += thread_name;
    line += "' failed: ";
    line += what;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

bool run_thread_body(std::string_view thread_name, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    report_fault(thread_name, e.what());
  } catch (...) {
    report_fault(thread_name, "unknown exception");
  }
  return false;
}

int run_main(const std::function<int()>& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    report_fault("main", e.what());
  } catch (...) {
    report_fault("main", "unknown exception");
  }
  return kInternalFaultExitCode;
}

void set_current_thread_name(std::string_view name) noexcept {
  char buffer[16] = {};
  const auto n = name.size() < 15 ? name.size() : 15;
  name.copy(buffer, n);
  pthread_setname_np(pthread_self(), buffer);
}

}  // namespace harborvale::base
