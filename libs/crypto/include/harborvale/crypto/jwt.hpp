#pragma once

// Access and refresh tokens: compact HS256 JSON Web Tokens under one secret
// per process. Besides the four registered claims each token names its kind
// and the keys' instance, so an access token never passes as a refresh token
// (or the reverse), and keys made anew (a restarted server) refuse every
// token made before, even under the same secret: the accounts those tokens
// name were in the old process's memory only. Standard JWT libraries read
// both claims as private ones and verify the tokens with the secret alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/crypto/error.hpp"

namespace harborvale::crypto {

inline constexpr std::chrono::seconds kAccessTokenLifetime{900};
inline constexpr std::chrono::seconds kRefreshTokenLifetime{604800};
// Longer texts are refused as invalid before any decoding: the tokens this
// library issues are a few hundred bytes.
inline constexpr std::size_t kMaxTokenBytes = 8 * 1024;
// How far past `exp` a token still decodes (and is then reported as expired).
inline constexpr std::int64_t kTokenLeewaySeconds = 60;

// Whole Unix seconds of `t`, rounded towards the past.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept;

class HmacKey {
 public:
  explicit HmacKey(std::string secret) : secret_(std::move(secret)) {}
  std::string_view secret() const noexcept { return secret_; }

 private:
  std::string secret_;
};

// The signing and verification keys, both made from the same secret bytes,
// and the instance their tokens carry: 128 random bits, fresh for every
// from_secret, so two sets of keys never accept each other's tokens.
struct JwtKeys {
  HmacKey encoding_key;
  HmacKey decoding_key;
  std::string instance;

  static JwtKeys from_secret(std::string_view secret);
};

// Which token a payload claims to be; its `token_use` claim.
enum class TokenKind { Access, Refresh };

// The secret a process signs its tokens with: `configured` untrimmed when it
// is given, valid UTF-8 and not blank, else 64 fresh random bytes (tokens
// then end with the process). Made once at start-up and kept.
std::string load_jwt_secret(std::optional<std::string_view> configured);

struct TokenClaims {
  std::string sub;   // the user's account ID in decimal
  std::int64_t exp;  // Unix seconds
  std::int64_t iat;  // Unix seconds
  std::string jti;   // version 4 UUID, hyphenated lower case
  TokenKind kind = TokenKind::Access;  // `token_use`: "access" or "refresh"
  std::string instance;                // `instance`: the issuing keys' instance

  TokenClaims() = default;
  // `iat` is the clock read here; `jti` is fresh.
  TokenClaims(std::string_view user_id, std::chrono::system_clock::time_point expires_at);

  // True once `exp` lies before the current whole second.
  bool is_expired() const;
  std::string subject() const { return sub; }

  // The payload JSON: compact, members in the order sub, exp, iat, jti,
  // token_use, instance.
  std::string to_json() const;

  friend bool operator==(const TokenClaims&, const TokenClaims&) = default;
};

struct AccessTokenClaims : TokenClaims {
  using TokenClaims::TokenClaims;
};
struct RefreshTokenClaims : TokenClaims {
  using TokenClaims::TokenClaims;
};

struct IssuedToken {
  std::string token;
  std::chrono::system_clock::time_point issued_at;
  std::chrono::system_clock::time_point expires_at;

  // True when `expires_at` is not later than now.
  bool is_expired() const;
};

// Errors: TokenGenerationFailed when signing fails.
std::expected<IssuedToken, CryptoError> issue_access_token(const JwtKeys& keys, std::string_view user_id);
std::expected<IssuedToken, CryptoError> issue_refresh_token(const JwtKeys& keys, std::string_view user_id);

// HS256 only, signature checked, `exp` required, no `aud` allowed, the
// operation's own `token_use` and the keys' `instance` required. A token
// whose `exp` lies more than kTokenLeewaySeconds before `now_unix_seconds`,
// or that fails any other check, is InvalidTokenFormat; one that expired
// within the leeway is TokenExpired. The overloads without a time read the
// clock.
std::expected<AccessTokenClaims, CryptoError> validate_access_token(const JwtKeys& keys, std::string_view token,
                                                                    std::int64_t now_unix_seconds);
std::expected<AccessTokenClaims, CryptoError> validate_access_token(const JwtKeys& keys, std::string_view token);
std::expected<RefreshTokenClaims, CryptoError> validate_refresh_token(const JwtKeys& keys, std::string_view token,
                                                                      std::int64_t now_unix_seconds);
std::expected<RefreshTokenClaims, CryptoError> validate_refresh_token(const JwtKeys& keys, std::string_view token);

}  // namespace harborvale::crypto
