#pragma once

// RSA-2048 key pairs (PKCS#1 PEM), PKCS#1 v1.5 key exchange of 32-byte shared
// secrets, and the thread-safe store that keeps pairs, peers' public keys,
// exchanges and secrets in memory.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/crypto/bytes.hpp"
#include "harborvale/crypto/error.hpp"

namespace harborvale::crypto {

inline constexpr std::size_t kSharedSecretSize = 32;

struct KeyPair {
  std::string private_pem;  // PKCS#1, "RSA PRIVATE KEY"
  std::string public_pem;   // PKCS#1, "RSA PUBLIC KEY"

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// A peer's public key as a record; the store itself keeps peers' keys as PEM texts.
struct PublicKey {
  std::string public_pem;
};

struct KeyExchange {
  Bytes encrypted_secret;              // the secret under the peer's RSA key, 256 bytes for 2048 bits
  std::optional<Bytes> shared_secret;  // known to the side that made or decrypted it

  // Decrypts `encrypted_secret` with `pair.private_pem` and keeps the result
  // in `shared_secret` (replacing it). Errors of decrypt_with_private_key.
  std::expected<Bytes, CryptoError> decrypt_secret(const KeyPair& pair);

  // Standard padded Base64 of `encrypted_secret` alone.
  std::string to_base64() const;
  // Canonical Base64 only (InvalidCiphertext); the result has no shared secret.
  static std::expected<KeyExchange, CryptoError> from_base64(std::string_view text);

  friend bool operator==(const KeyExchange&, const KeyExchange&) = default;
};

// 2048 bits, exponent 65537. KeyGenerationFailed when generation or PEM
// encoding fails, InvalidKeyFormat when a PEM text comes out empty.
std::expected<KeyPair, CryptoError> generate_key_pair();

// A copy of `public_pem`; InvalidKeyFormat when it is empty.
std::expected<std::string, CryptoError> checked_public_key(std::string_view public_pem);

// RSAES-PKCS1-v1_5. InvalidKeyFormat when the text is not a PKCS#1 public key
// PEM; EncryptionFailed otherwise (for example a message too long for the key).
std::expected<Bytes, CryptoError> encrypt_with_public_key(std::string_view public_pem, ByteView plaintext);

// InvalidKeyFormat when the text is not a PKCS#1 private key PEM;
// DecryptionFailed when the bytes do not decrypt under it.
std::expected<Bytes, CryptoError> decrypt_with_private_key(std::string_view private_pem, ByteView ciphertext);

// A new 32-byte random secret encrypted to the peer's public key; the result
// carries both. InvalidKeyFormat for an empty key text, else the errors of
// encrypt_with_public_key.
std::expected<KeyExchange, CryptoError> initiate(std::string_view peer_public_pem);

// Handle on one shared store: copies share the same maps. Every operation
// fails with KeyGenerationFailed, touching nothing, once the store's lock was
// left by an internal fault.
class KeyStore {
 public:
  KeyStore();

  // Generates outside the lock, then stores the pair under `device_id`
  // (replacing). A failed generation stores nothing.
  std::expected<KeyPair, CryptoError> create_key_pair(std::string_view device_id);
  std::expected<std::optional<KeyPair>, CryptoError> get_key_pair(std::string_view device_id) const;

  std::expected<void, CryptoError> store_peer_public_key(std::string_view peer_id, std::string_view public_pem);
  std::expected<std::optional<std::string>, CryptoError> get_peer_public_key(std::string_view peer_id) const;

  // Makes a secret for `peer_id` under its stored public key, keeps it as the
  // shared secret of (device_id, peer_id) and returns the exchange to send.
  // InvalidKeyFormat when no public key is stored for the peer.
  std::expected<KeyExchange, CryptoError> initiate_exchange(std::string_view device_id, std::string_view peer_id);

  // Decrypts a peer's secret with this device's key pair and keeps it as the
  // shared secret of (device_id, peer_id). InvalidKeyFormat when the device
  // has no key pair, or when the secret is not 32 bytes (the exchange itself
  // is then kept, no secret is). A secret that does not decrypt stores nothing.
  std::expected<Bytes, CryptoError> accept_exchange(std::string_view device_id, std::string_view peer_id,
                                                    ByteView encrypted_secret);

  std::expected<void, CryptoError> store_exchange(std::string_view a, std::string_view b, const KeyExchange& exchange);
  std::expected<std::optional<Bytes>, CryptoError> get_shared_secret(std::string_view a, std::string_view b) const;

 private:
  friend struct KeyStoreFaults;  // lets tests leave the lock as an internal fault would
  struct Maps;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace harborvale::crypto
