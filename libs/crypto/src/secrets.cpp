/*
 * Provides SHA-256 with constant-time digest comparison, and URL-safe base64 tokens made of random
 * bytes. Node secrets are tokens of one fixed size, and node_secret_digest reduces such a text to
 * its SHA-256 digest.
 */
#include "harborvale/crypto/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "harborvale/base/base64.hpp"
#include "harborvale/base/fault.hpp"
#include "random.hpp"

namespace harborvale::crypto {

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int size = 0;
  // A failed digest, or a digest of unexpected length, is an internal fault rather than an error
  // value.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size()) {
    base::internal_fault("SHA-256 failed: " + detail::openssl_errors());
  }
  return out;
}

bool digests_equal(const Sha256Digest& a, const Sha256Digest& b) noexcept {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_url_token(std::size_t bytes) {
  return base::base64_encode(detail::random_bytes(bytes), base::Base64Form::Url);
}

std::string new_node_secret() { return random_url_token(kNodeSecretBytes); }

std::optional<Sha256Digest> node_secret_digest(std::string_view text) {
  // 32 bytes are 43 characters; anything longer is refused before decoding.
  if (text.size() != (kNodeSecretBytes * 4 + 2) / 3) return std::nullopt;
  const auto bytes = base::base64_decode(text, base::Base64Form::Url);
  // The decoded size is checked again, because a text of the right length can still decode to a
  // different number of bytes.
  if (!bytes || bytes->size() != kNodeSecretBytes) return std::nullopt;
  return sha256(*bytes);
}

}  // namespace harborvale::crypto
