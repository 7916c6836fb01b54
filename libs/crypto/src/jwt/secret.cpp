#include <cstdlib>
#include <mutex>

#include "harborvale/base/text.hpp"
#include "harborvale/crypto/jwt.hpp"
#include "random.hpp"

namespace harborvale::crypto {
namespace {

constexpr std::size_t kRandomSecretBytes = 64;

}  // namespace

JwtKeys JwtKeys::from_secret(std::string_view secret) {
  return JwtKeys{HmacKey(std::string(secret)), HmacKey(std::string(secret))};
}

std::string load_jwt_secret() {
  // Taken untrimmed: blanks at either end are part of a configured secret.
  if (const char* value = std::getenv("HARBORVALE_JWT_SECRET");
      value != nullptr && base::is_valid_utf8(value) && !base::is_blank(value)) {
    return value;
  }
  const Bytes random = detail::random_bytes(kRandomSecretBytes);
  return std::string(random.begin(), random.end());
}

JwtKeys jwt_keys() {
  // Function-local static: exactly one caller loads it, concurrent callers wait.
  static const std::string secret = load_jwt_secret();
  return JwtKeys::from_secret(secret);
}

}  // namespace harborvale::crypto
