#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

namespace harborvale::crypto {

// Every failure of the crypto library. The display texts are what callers put
// into their own messages, so they never change.
enum class CryptoError : std::uint8_t {
  InvalidPasswordFormat,
  PasswordHashingFailed,
  InvalidTokenFormat,
  TokenExpired,
  TokenGenerationFailed,
  InvalidKeyFormat,
  KeyGenerationFailed,
  EncryptionFailed,
  DecryptionFailed,
  InvalidCiphertext,
};

std::string_view to_string(CryptoError error) noexcept;

inline std::ostream& operator<<(std::ostream& out, CryptoError error) { return out << to_string(error); }

}  // namespace harborvale::crypto

template <>
struct fmt::formatter<harborvale::crypto::CryptoError> : fmt::formatter<std::string_view> {
  auto format(harborvale::crypto::CryptoError error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(harborvale::crypto::to_string(error), ctx);
  }
};
