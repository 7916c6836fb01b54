/*
 * Maps each CryptoError to its fixed display text, which the header's stream operator and fmt
 * formatter both print.
 */
#include "harborvale/crypto/error.hpp"

namespace harborvale::crypto {

std::string_view to_string(CryptoError error) noexcept {
  switch (error) {
    case CryptoError::InvalidPasswordFormat: return "Invalid password format";
    case CryptoError::PasswordHashingFailed: return "Password hashing failed";
    case CryptoError::InvalidTokenFormat: return "Invalid token format";
    case CryptoError::TokenExpired: return "Token has expired";
    case CryptoError::TokenGenerationFailed: return "Token generation failed";
    case CryptoError::InvalidKeyFormat: return "Invalid key format";
    case CryptoError::KeyGenerationFailed: return "Key generation failed";
    case CryptoError::EncryptionFailed: return "Encryption failed";
    case CryptoError::DecryptionFailed: return "Decryption failed";
    case CryptoError::InvalidCiphertext: return "Invalid ciphertext";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an out-of-range
  // integer; the switch returns for every named one.
  return "unknown crypto error";
}

}  // namespace harborvale::crypto
