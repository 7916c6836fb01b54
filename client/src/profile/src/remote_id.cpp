/*
 * Derives a nine-digit remote ID from a time and a process ID.
 */
#include <harborvale/profile/profile.hpp>

namespace harborvale::profile {

std::uint64_t draw_remote_id(std::uint64_t unix_ms, std::uint32_t process_id) noexcept {
  const std::uint64_t mixed = unix_ms ^ (static_cast<std::uint64_t>(process_id) << 16);
  // The result lies in 100000000..999999999. For example, time 0 and process 1 give 65536 %
  // 900000000 + 100000000 = 100065536.
  return mixed % 900'000'000ULL + 100'000'000ULL;
}

}  // namespace harborvale::profile
