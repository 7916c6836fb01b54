#pragma once

// AES-256-GCM over byte strings, and the Base64 text form of its output.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "harborvale/crypto/bytes.hpp"
#include "harborvale/crypto/error.hpp"

namespace harborvale::crypto {

class SymmetricKey {
 public:
  static constexpr std::size_t kSize = 32;

  // InvalidKeyFormat unless `bytes` is exactly 32 bytes long.
  static std::expected<SymmetricKey, CryptoError> from_bytes(ByteView bytes);

  SymmetricKey(const SymmetricKey&) = default;
  SymmetricKey& operator=(const SymmetricKey&) = default;
  ~SymmetricKey();

  const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }

 private:
  SymmetricKey() = default;
  std::array<std::uint8_t, kSize> bytes_{};
};

struct EncryptedData {
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  Bytes nonce;
  Bytes ciphertext;  // encrypted bytes followed by the authentication tag

  // Standard padded Base64 of the nonce followed by the ciphertext.
  std::string to_base64() const;
  // Canonical Base64 only; InvalidCiphertext for anything else or fewer than
  // 12 bytes. Whatever follows the nonce (possibly nothing) is the ciphertext.
  static std::expected<EncryptedData, CryptoError> from_base64(std::string_view text);

  friend bool operator==(const EncryptedData&, const EncryptedData&) = default;
};

namespace symmetric {

// A fresh random nonce each call; no associated data. Error: EncryptionFailed.
std::expected<EncryptedData, CryptoError> encrypt(const SymmetricKey& key, ByteView plaintext);

// InvalidCiphertext when the nonce is not 12 bytes; DecryptionFailed when the
// data does not authenticate under the key.
std::expected<Bytes, CryptoError> decrypt(const SymmetricKey& key, const EncryptedData& data);

}  // namespace symmetric
}  // namespace harborvale::crypto
