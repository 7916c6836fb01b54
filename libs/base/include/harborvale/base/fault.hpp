#pragma once

// Internal faults: a violated invariant is an exception that ends the thread it
// happens on. Every thread body we start runs inside `run_thread_body`, which
// reports the fault on standard error and ends the thread; `run_main` does the
// same for the main thread and turns the fault into exit code 101.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace harborvale::base {

inline constexpr int kInternalFaultExitCode = 101;

class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void internal_fault(std::string_view message);

// Writes "thread '<name>' failed: <what>" to standard error.
void report_fault(std::string_view thread_name, std::string_view what) noexcept;

// Runs `body`, reporting any exception instead of letting it escape the thread.
// Returns false when the body ended by an exception.
bool run_thread_body(std::string_view thread_name, const std::function<void()>& body) noexcept;

// Runs the program's main body; an exception is reported and gives 101.
int run_main(const std::function<int()>& body) noexcept;

// Names the calling thread as far as the platform allows (Linux keeps 15 bytes).
void set_current_thread_name(std::string_view name) noexcept;

}  // namespace harborvale::base
