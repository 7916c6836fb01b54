#pragma once

// Per-user data protection: bytes protected here can be recovered only by the
// same user on the same machine. Windows uses the system's user data
// protection; Linux keeps AES-256-GCM under a random 32-byte key in a file that
// only the user can read (mode 0600), in the user's data folder, created on
// first use.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace harborvale::platform {

// The protected form of `plain` for the current user, no extra entropy and no
// user interface. The error is the system's description of the failure.
std::expected<std::vector<std::uint8_t>, std::string> protect_for_current_user(std::span<const std::uint8_t> plain);

// Recovers what `protect_for_current_user` protected for this user. Fails for
// anything else: other bytes, another user's data, a tampered blob.
std::expected<std::vector<std::uint8_t>, std::string> unprotect_for_current_user(
    std::span<const std::uint8_t> protected_bytes);

}  // namespace harborvale::platform
