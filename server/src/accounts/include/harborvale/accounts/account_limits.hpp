#pragma once

// What one account may make the server keep. Accounts live in memory, and a
// logged-in user could otherwise grow it without end; each bound is far above
// what one person uses.

#include <cstddef>

namespace harborvale::accounts {

// Devices one account may register; beyond it 409 "too many devices".
// Devices are never removed, so this lasts until the process ends.
inline constexpr std::size_t kMaxDevicesPerAccount = 32;
// Sessions one account keeps. Opening one beyond it forgets the oldest that
// is closed or past its expiry; when every one is still open, 409 "too many
// open sessions".
inline constexpr std::size_t kMaxSessionsPerAccount = 32;
// Each text of a device's description (name, host name, CPU, version).
inline constexpr std::size_t kMaxDeviceTextBytes = 256;

}  // namespace harborvale::accounts
