#pragma once

// Password hashing: Argon2id in the PHC string format. Both functions are
// stateless, take the password's bytes exactly as given (no trimming or
// normalisation) and run the computation on the calling thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "harborvale/crypto/error.hpp"

namespace harborvale::crypto {

// Settings of every new hash; the PHC text records them, so changing them
// later leaves stored texts verifiable.
inline constexpr std::uint32_t kPasswordMemoryKib = 19456;
inline constexpr std::uint32_t kPasswordTimeCost = 2;
inline constexpr std::uint32_t kPasswordLanes = 1;
inline constexpr std::size_t kPasswordSaltBytes = 16;
inline constexpr std::size_t kPasswordHashBytes = 32;

// A new 97-character PHC text "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"
// with a fresh random salt. Errors: InvalidPasswordFormat for an empty
// password, PasswordHashingFailed when Argon2 reports an error.
std::expected<std::string, CryptoError> hash_password(std::string_view password);

// Recomputes with the settings that `stored` names (any Argon2 variant,
// version and costs) and compares in constant time. InvalidPasswordFormat for
// an empty password or a `stored` that is not a PHC string; every other
// outcome, including settings Argon2 refuses or a missing salt or hash, is
// false.
std::expected<bool, CryptoError> verify_password(std::string_view password, std::string_view stored);

}  // namespace harborvale::crypto
