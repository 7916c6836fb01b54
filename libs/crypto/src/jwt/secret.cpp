/*
 * Builds JWT key sets from a secret and chooses the process's signing secret, falling back to
 * random bytes when no usable secret is configured.
 */
#include "harborvale/base/text.hpp"
#include "harborvale/crypto/jwt.hpp"
#include "harborvale/crypto/secrets.hpp"
#include "random.hpp"

namespace harborvale::crypto {
namespace {

constexpr std::size_t kRandomSecretBytes = 64;
constexpr std::size_t kInstanceBytes = 16;

}  // namespace

JwtKeys JwtKeys::from_secret(std::string_view secret) {
  // Each call draws a new 16-byte instance, so two key sets made from the same secret still refuse
  // each other's tokens.
  return JwtKeys{HmacKey(std::string(secret)), HmacKey(std::string(secret)), random_url_token(kInstanceBytes)};
}

std::string load_jwt_secret(std::optional<std::string_view> configured) {
  // Taken untrimmed: blanks at either end are part of a configured secret.
  if (configured && base::is_valid_utf8(*configured) && !base::is_blank(*configured)) return std::string(*configured);
  // The fallback is 64 raw random bytes copied into a string, so unlike a configured secret it
  // need not be valid UTF-8.
  const Bytes random = detail::random_bytes(kRandomSecretBytes);
  return std::string(random.begin(), random.end());
}

}  // namespace harborvale::crypto
