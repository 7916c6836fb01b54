/*
 * Encrypts and decrypts with AES-256-GCM under a SymmetricKey whose bytes are wiped when it is
 * destroyed. encrypt draws a fresh random nonce for each call and returns it with the ciphertext,
 * whose last kTagSize bytes are the authentication tag. decrypt splits that tag off again and
 * fails unless it verifies. For transport, nonce and ciphertext are joined into one padded base64
 * text, which is split at kNonceSize when read back.
 */
#include "harborvale/crypto/symmetric.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "base64.hpp"
#include "random.hpp"

namespace harborvale::crypto {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// OpenSSL takes int lengths and refuses null pointers for empty input.
const unsigned char* data_or_empty(ByteView bytes) {
  static const unsigned char kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

}  // namespace

// OPENSSL_cleanse wipes the key bytes in a way the compiler will not drop as a dead store.
SymmetricKey::~SymmetricKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::expected<SymmetricKey, CryptoError> SymmetricKey::from_bytes(ByteView bytes) {
  // Only exactly kSize bytes make a key; shorter or longer input gives InvalidKeyFormat.
  if (bytes.size() != kSize) return std::unexpected(CryptoError::InvalidKeyFormat);
  SymmetricKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

std::string EncryptedData::to_base64() const {
  Bytes joined = nonce;
  joined.insert(joined.end(), ciphertext.begin(), ciphertext.end());
  return detail::base64_encode(joined, detail::Base64Form::Padded);
}

std::expected<EncryptedData, CryptoError> EncryptedData::from_base64(std::string_view text) {
  auto bytes = detail::base64_decode(text, detail::Base64Form::Padded);
  // Only the nonce length is checked here. A ciphertext too short to hold a tag is passed on, and
  // decrypt then refuses it as DecryptionFailed.
  if (!bytes || bytes->size() < kNonceSize) return std::unexpected(CryptoError::InvalidCiphertext);
  const auto split = bytes->begin() + static_cast<std::ptrdiff_t>(kNonceSize);
  return EncryptedData{Bytes(bytes->begin(), split), Bytes(split, bytes->end())};
}

namespace symmetric {

std::expected<EncryptedData, CryptoError> encrypt(const SymmetricKey& key, ByteView plaintext) {
  const auto failed = std::unexpected(CryptoError::EncryptionFailed);
  // The cipher calls take int lengths and the output holds the plaintext plus the tag, so
  // plaintexts longer than INT_MAX - kTagSize are refused.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - EncryptedData::kTagSize) return failed;

  EncryptedData out;
  out.nonce = detail::random_bytes(EncryptedData::kNonceSize);
  // The encrypted body comes first, then the tag, which the GET_TAG call copies in after
  // finalizing. For 10 plaintext bytes, the tag starts at offset 10.
  out.ciphertext.resize(plaintext.size() + EncryptedData::kTagSize);

  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // GCM is a stream mode, so the update and final calls together must write exactly the plaintext
  // length. Any other count is treated as a failure.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), out.nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &written, data_or_empty(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, EncryptedData::kTagSize,
                          out.ciphertext.data() + plaintext.size()) != 1) {
    return failed;
  }
  return out;
}

std::expected<Bytes, CryptoError> decrypt(const SymmetricKey& key, const EncryptedData& data) {
  // A nonce of the wrong length is malformed input and is reported as InvalidCiphertext, unlike
  // failures of the cipher itself.
  if (data.nonce.size() != EncryptedData::kNonceSize) return std::unexpected(CryptoError::InvalidCiphertext);
  const auto failed = std::unexpected(CryptoError::DecryptionFailed);
  if (data.ciphertext.size() < EncryptedData::kTagSize || data.ciphertext.size() > static_cast<std::size_t>(INT_MAX)) {
    return failed;
  }
  const std::size_t body_size = data.ciphertext.size() - EncryptedData::kTagSize;
  const ByteView body(data.ciphertext.data(), body_size);
  // OpenSSL's tag setter takes a non-const pointer but only reads it.
  Bytes tag(data.ciphertext.begin() + static_cast<std::ptrdiff_t>(body_size), data.ciphertext.end());

  Bytes plain(body_size + 1);  // one spare byte keeps the output pointer valid for empty bodies
  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which checks it. A wrong key, nonce or tag, or
  // an altered body, makes that call fail, and the bytes decrypted so far are never returned.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), data.nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, data_or_empty(body), static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, EncryptedData::kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) != 1) {
    return failed;
  }
  // Trimming to the counted bytes drops the spare byte that was added above.
  plain.resize(static_cast<std::size_t>(written + final_written));
  return plain;
}

}  // namespace symmetric
}  // namespace harborvale::crypto
