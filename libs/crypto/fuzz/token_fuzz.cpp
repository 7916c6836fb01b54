// Bearer and refresh tokens as a client sends them. An even first byte sends
// the rest as the token itself, which stops at the signature check. An odd one
// reaches the claims: the rest is a header and a payload JSON, split at the
// first newline (a payload alone gets the usual header), signed here with the
// server's key.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "harborvale/base/base64.hpp"
#include "harborvale/crypto/jwt.hpp"

namespace {

using namespace harborvale;

constexpr std::string_view kSecret = "fuzzing secret";
constexpr std::int64_t kNow = 1'700'000'000;

std::string b64url(std::string_view text) {
  return base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                             base::Base64Form::Url);
}

std::string signed_token(std::string_view header, std::string_view payload) {
  std::string token = b64url(header) + "." + b64url(payload);
  std::array<std::uint8_t, 32> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac.data(), &length);
  return token + "." + base::base64_encode(mac, base::Base64Form::Url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto keys = crypto::JwtKeys::from_secret(kSecret);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token;
  if (data[0] % 2 == 0) {
    token = rest;
  } else if (const auto newline = rest.find('\n'); newline != std::string_view::npos) {
    token = signed_token(rest.substr(0, newline), rest.substr(newline + 1));
  } else {
    token = signed_token(R"({"typ":"JWT","alg":"HS256"})", rest);
  }
  const auto access = crypto::validate_access_token(keys, token, kNow);
  const auto refresh = crypto::validate_refresh_token(keys, token, kNow);
  // Both kinds carry the same claims, so they must agree on every token.
  if (access.has_value() != refresh.has_value()) std::abort();
  if (access && static_cast<const crypto::TokenClaims&>(*access) != static_cast<const crypto::TokenClaims&>(*refresh)) {
    std::abort();
  }
  if (!access && access.error() != refresh.error()) std::abort();
  if (access) (void)access->to_json();
  return 0;
}
