/*
 * Wraps OpenSSL for 2048-bit RSA. Key pairs are generated and written as PKCS#1 PEM, PEM texts are
 * read back only in that form, and PKCS#1 v1.5 padding encrypts with a public key and decrypts
 * with a private one. initiate draws a random kSharedSecretSize-byte secret and encrypts it to a
 * peer's public PEM; the receiving side wraps the ciphertext in a KeyExchange and calls
 * decrypt_secret with its own pair. Every OpenSSL failure here clears the thread's error queue
 * before an error value is returned.
 */
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <memory>

#include "base64.hpp"
#include "harborvale/crypto/keystore.hpp"
#include "random.hpp"

namespace harborvale::crypto {
namespace {

constexpr unsigned kRsaBits = 2048;

// A single deleter overloaded for each OpenSSL type, so that Owned<T> frees any of them with the
// matching free function.
struct OpenSslDeleter {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
  void operator()(OSSL_ENCODER_CTX* p) const noexcept { OSSL_ENCODER_CTX_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const noexcept { OSSL_DECODER_CTX_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslDeleter>;

// "type-specific" is OpenSSL's name for the PKCS#1 structures of RSA keys.
constexpr const char* kPkcs1 = "type-specific";

std::optional<std::string> to_pem(EVP_PKEY* key, int selection) {
  // Asking for the type-specific structure makes the encoder emit PKCS#1 PEM. A context with zero
  // encoders means OpenSSL has none for this combination, so that case is checked before encoding.
  const Owned<OSSL_ENCODER_CTX> ctx(OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", kPkcs1, nullptr));
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // OSSL_ENCODER_to_data allocated this buffer; it is copied into the string and then released
  // with OPENSSL_free.
  std::string pem(reinterpret_cast<const char*>(data), length);
  OPENSSL_free(data);
  return pem;
}

// Only an unencrypted PEM block with the PKCS#1 label of the wanted kind
// decodes: OpenSSL's own PEM decoding would also take the SubjectPublicKeyInfo
// and PKCS#8 forms.
Owned<EVP_PKEY> from_pem(std::string_view pem, int selection, std::string_view label) {
  // BIO_new_mem_buf takes an int length, so texts longer than INT_MAX are refused rather than
  // truncated. An empty text yields no key.
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_length = 0;
  // PEM_read_bio reads the first PEM block and allocates the label, the header text and the DER
  // body. All three are freed below, whichever path is taken.
  const bool read = bio && PEM_read_bio(bio.get(), &name, &header, &der, &der_length) == 1;
  // An empty header means there are no encryption header lines, so the block is not encrypted. A
  // label other than the wanted one, for example PKCS#8's "PRIVATE KEY", makes the block unusable.
  const bool usable = read && name == label && header != nullptr && header[0] == '\0';

  EVP_PKEY* key = nullptr;
  if (usable) {
    const Owned<OSSL_DECODER_CTX> ctx(
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", kPkcs1, "RSA", selection, nullptr, nullptr));
    const unsigned char* data = der;
    auto length = static_cast<std::size_t>(der_length);
    // On return, length counts the DER bytes left unread. Any leftover means trailing data after
    // the key, which is refused just like a failed decode.
    if (!ctx || OSSL_DECODER_from_data(ctx.get(), &data, &length) != 1 || length != 0) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (key == nullptr) ERR_clear_error();
  return Owned<EVP_PKEY>(key);
}

using PkeyOperationInit = int (*)(EVP_PKEY_CTX*);
using PkeyOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);

// Runs the operation twice. The first call passes a null output to learn the largest output size;
// the second writes into a buffer of that size, which is then trimmed to the bytes actually
// written, since a decryption can yield fewer bytes than that bound.
std::optional<Bytes> rsa_pkcs1(EVP_PKEY* key, PkeyOperationInit init, PkeyOperation run, ByteView input) {
  // This one-byte dummy gives OpenSSL a non-null pointer when the input is empty, while the length
  // passed stays zero.
  static const unsigned char kEmpty = 0;
  const unsigned char* in = input.empty() ? &kEmpty : input.data();
  const Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t length = 0;
  if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      run(ctx.get(), nullptr, &length, in, input.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Bytes out(length);
  if (run(ctx.get(), out.data(), &length, in, input.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace

std::expected<KeyPair, CryptoError> generate_key_pair() {
  const Owned<EVP_PKEY> key(EVP_RSA_gen(kRsaBits));
  if (!key) {
    ERR_clear_error();
    return std::unexpected(CryptoError::KeyGenerationFailed);
  }
  // Both PEMs come from the same key. The keypair selection writes the private structure and the
  // public selection only the public one, giving the two labels that from_pem later demands.
  auto private_pem = to_pem(key.get(), EVP_PKEY_KEYPAIR);
  auto public_pem = to_pem(key.get(), EVP_PKEY_PUBLIC_KEY);
  if (!private_pem || !public_pem) return std::unexpected(CryptoError::KeyGenerationFailed);
  if (private_pem->empty() || public_pem->empty()) return std::unexpected(CryptoError::InvalidKeyFormat);
  return KeyPair{std::move(*private_pem), std::move(*public_pem)};
}

// Accepts any non-empty text unchanged. The key is not parsed here, so a malformed PEM only fails
// later, in encrypt_with_public_key.
std::expected<std::string, CryptoError> checked_public_key(std::string_view public_pem) {
  if (public_pem.empty()) return std::unexpected(CryptoError::InvalidKeyFormat);
  return std::string(public_pem);
}

std::expected<Bytes, CryptoError> encrypt_with_public_key(std::string_view public_pem, ByteView plaintext) {
  const auto key = from_pem(public_pem, EVP_PKEY_PUBLIC_KEY, "RSA PUBLIC KEY");
  if (!key) return std::unexpected(CryptoError::InvalidKeyFormat);
  // A key that reads but then fails in padding or encryption gives EncryptionFailed, which keeps
  // this case apart from an unreadable key.
  auto out = rsa_pkcs1(key.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, plaintext);
  if (!out) return std::unexpected(CryptoError::EncryptionFailed);
  return std::move(*out);
}

std::expected<Bytes, CryptoError> decrypt_with_private_key(std::string_view private_pem, ByteView ciphertext) {
  const auto key = from_pem(private_pem, EVP_PKEY_KEYPAIR, "RSA PRIVATE KEY");
  if (!key) return std::unexpected(CryptoError::InvalidKeyFormat);
  auto out = rsa_pkcs1(key.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, ciphertext);
  if (!out) return std::unexpected(CryptoError::DecryptionFailed);
  return std::move(*out);
}

std::expected<KeyExchange, CryptoError> initiate(std::string_view peer_public_pem) {
  if (peer_public_pem.empty()) return std::unexpected(CryptoError::InvalidKeyFormat);
  // The secret comes from the operating system's random source. A failing source is an internal
  // fault rather than a returned error.
  Bytes secret = detail::random_bytes(kSharedSecretSize);
  auto encrypted = encrypt_with_public_key(peer_public_pem, secret);
  if (!encrypted) return std::unexpected(encrypted.error());
  // The initiator keeps the plaintext secret alongside its ciphertext. Only the ciphertext goes
  // into the text that to_base64 produces.
  return KeyExchange{std::move(*encrypted), std::move(secret)};
}

std::expected<Bytes, CryptoError> KeyExchange::decrypt_secret(const KeyPair& pair) {
  auto secret = decrypt_with_private_key(pair.private_pem, encrypted_secret);
  // Only a successful decryption overwrites shared_secret; on failure any earlier value stays in
  // place.
  if (secret) shared_secret = *secret;
  return secret;
}

std::string KeyExchange::to_base64() const {
  return detail::base64_encode(encrypted_secret, detail::Base64Form::Padded);
}

std::expected<KeyExchange, CryptoError> KeyExchange::from_base64(std::string_view text) {
  auto bytes = detail::base64_decode(text, detail::Base64Form::Padded);
  // Any text that is not valid padded base64 gives InvalidCiphertext. The decoded bytes are not
  // checked against a key size here.
  if (!bytes) return std::unexpected(CryptoError::InvalidCiphertext);
  return KeyExchange{std::move(*bytes), std::nullopt};
}

}  // namespace harborvale::crypto
