#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace harborvale::base {

// Milliseconds since 1970-01-01 UTC for `t`; 0 for any time before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t) noexcept;

// Milliseconds since 1970-01-01 UTC by the system clock; 0 when it reads earlier.
std::uint64_t unix_ms_now() noexcept;

// Whole seconds since 1970-01-01 UTC by the system clock; 0 when it reads earlier.
std::uint64_t unix_seconds_now() noexcept;

// A monotonic time source for expiry rules; tests pass one they move by hand.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace harborvale::base
