// Bearer and refresh tokens as a client sends them. An even first byte sends
// the rest as the token itself, which stops at the signature check. An odd one
// reaches the claims: the rest is a header and a payload JSON, split at the
// first newline (a payload alone gets the usual header), signed here with the
// checking keys' secret. Every "@instance" in the payload becomes the keys'
// instance, which is random per process, so payloads can carry the one the
// check wants (or a near miss) and reach every claim check.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "harborvale/base/base64.hpp"
#include "harborvale/crypto/jwt.hpp"

namespace {

using namespace harborvale;

constexpr std::string_view kSecret = "fuzzing secret";
constexpr std::string_view kInstanceMark = "@instance";
constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";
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

std::string with_instance(std::string_view payload, std::string_view instance) {
  std::string out;
  for (std::size_t at = 0;;) {
    const auto mark = payload.find(kInstanceMark, at);
    out += payload.substr(at, mark - at);
    if (mark == std::string_view::npos) return out;
    out += instance;
    at = mark + kInstanceMark.size();
  }
}

// The check of one kind, its claims seen without their kind's type.
std::expected<crypto::TokenClaims, crypto::CryptoError> validate(const crypto::JwtKeys& keys, std::string_view token,
                                                                 crypto::TokenKind kind) {
  if (kind == crypto::TokenKind::Access) {
    auto claims = crypto::validate_access_token(keys, token, kNow);
    if (!claims) return std::unexpected(claims.error());
    return std::move(*claims);
  }
  auto claims = crypto::validate_refresh_token(keys, token, kNow);
  if (!claims) return std::unexpected(claims.error());
  return std::move(*claims);
}

// What holds for whatever the check of one kind gave.
void check_outcome(const std::expected<crypto::TokenClaims, crypto::CryptoError>& outcome, crypto::TokenKind kind,
                   const crypto::JwtKeys& keys) {
  if (!outcome) {
    const auto error = outcome.error();
    if (error != crypto::CryptoError::InvalidTokenFormat && error != crypto::CryptoError::TokenExpired) std::abort();
    return;
  }
  if (outcome->kind != kind || outcome->instance != keys.instance || outcome->exp < kNow) std::abort();
  // The accepted claims, written and signed the way the server issues them,
  // are accepted again as the same claims.
  const auto reread = validate(keys, signed_token(kHeader, outcome->to_json()), kind);
  if (!reread || *reread != *outcome) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto keys = crypto::JwtKeys::from_secret(kSecret);
  // Keys of a restarted process: the same secret, another instance.
  static const auto restarted = crypto::JwtKeys::from_secret(kSecret);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token;
  if (data[0] % 2 == 0) {
    token = rest;
  } else if (const auto newline = rest.find('\n'); newline != std::string_view::npos) {
    token = signed_token(rest.substr(0, newline), with_instance(rest.substr(newline + 1), keys.instance));
  } else {
    token = signed_token(kHeader, with_instance(rest, keys.instance));
  }
  const auto access = validate(keys, token, crypto::TokenKind::Access);
  const auto refresh = validate(keys, token, crypto::TokenKind::Refresh);
  check_outcome(access, crypto::TokenKind::Access, keys);
  check_outcome(refresh, crypto::TokenKind::Refresh, keys);
  // A token names one kind, and one process.
  if (access && refresh) std::abort();
  if (validate(restarted, token, crypto::TokenKind::Access) || validate(restarted, token, crypto::TokenKind::Refresh)) {
    std::abort();
  }
  return 0;
}
