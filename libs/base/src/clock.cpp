#include "harborvale/base/clock.hpp"

namespace harborvale::base {

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_ms_now() noexcept { return unix_ms(std::chrono::system_clock::now()); }

std::uint64_t unix_seconds_now() noexcept {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace harborvale::base
