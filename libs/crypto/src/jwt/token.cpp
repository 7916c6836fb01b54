// Compact HS256 tokens. Written on OpenSSL's HMAC rather than a JWT library
// because the member order of the payload, the leeway split between "invalid"
// and "expired", and the refusal of doubled members are fixed to the letter.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base64.hpp"
#include "harborvale/base/fault.hpp"
#include "harborvale/base/text.hpp"
#include "harborvale/crypto/jwt.hpp"
#include "harborvale/json/writer.hpp"
#include "jwt/uuid.hpp"

namespace harborvale::crypto {
namespace {

using detail::Base64Form;
using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

// Every issued token carries this header; validation reads only its alg member.
constexpr std::string_view kHeaderJson = R"({"typ":"JWT","alg":"HS256"})";

using Mac = std::array<std::uint8_t, 32>;

// Returns nullopt when HMAC fails or yields other than 32 bytes; callers turn nullopt into a token
// error.
std::optional<Mac> hmac_sha256(const HmacKey& key, std::string_view data) {
  Mac mac{};
  unsigned int length = 0;
  const auto secret = key.secret();
  // OpenSSL takes the key length as an int, so a longer secret is refused rather than truncated by
  // the cast.
  if (secret.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &length) == nullptr ||
      length != mac.size()) {
    return std::nullopt;
  }
  return mac;
}

std::string b64url(std::string_view text) {
  return detail::base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               Base64Form::Url);
}

// JSON object from a token part; nullopt for bad Base64, bad JSON, a value
// that is not an object, or a member name given twice at any level. Parsed by
// nlohmann rather than our own reader, whose limits (no byte-order mark, 127
// levels of nesting, -0 as a float) would refuse some correctly signed tokens.
std::optional<Json> decode_object(std::string_view part) {
  const auto bytes = detail::base64_decode(part, Base64Form::Url);
  if (!bytes) return std::nullopt;
  std::vector<std::set<std::string>> open_objects;
  bool doubled = false;
  // Keeps one set of seen names per open object, so a name repeated within one object marks the
  // text as doubled, while the same name in sibling or nested objects is allowed:
  // {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} does not. Returning true keeps every value.
  Json::parser_callback_t note_names = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty()) {
      if (!open_objects.back().insert(parsed.get<std::string>()).second) doubled = true;
    }
    return true;
  };
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  Json value = Json::parse(bytes->begin(), bytes->end(), note_names, /*allow_exceptions=*/false);
  if (value.is_discarded() || doubled || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> read_i64(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned number above INT64_MAX, for example 2^63, would not fit in int64_t, so it is
  // refused.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

std::optional<std::string> read_text(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Any kind other than Access reads as refresh.
std::string_view kind_name(TokenKind kind) { return kind == TokenKind::Access ? "access" : "refresh"; }

std::expected<TokenClaims, CryptoError> validate(const JwtKeys& keys, std::string_view token, std::int64_t now,
                                                 TokenKind kind) {
  // Every check below answers with this same error, so callers cannot tell which check failed.
  const auto invalid = std::unexpected(CryptoError::InvalidTokenFormat);
  // The size limit is applied before any splitting or decoding.
  if (token.size() > kMaxTokenBytes) return invalid;
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return invalid;
  const auto second_dot = token.find('.', first_dot + 1);
  // A token needs exactly two dots (header.payload.signature); a third dot, as in a.b.c.d, is
  // refused.
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) {
    return invalid;
  }
  const auto header_part = token.substr(0, first_dot);
  const auto payload_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const auto signature_part = token.substr(second_dot + 1);

  // The signature is checked first, so that only text this process signed is
  // ever decoded; any failure is the same answer either way.
  const auto signature = detail::base64_decode(signature_part, Base64Form::Url);
  // The MAC covers the header, the dot and the payload exactly as sent, so any change to either
  // encoded part fails the check.
  const auto expected = hmac_sha256(keys.decoding_key, token.substr(0, second_dot));
  // The size check runs before CRYPTO_memcmp so that both buffers are read to the same length, and
  // the comparison time does not depend on where they differ.
  if (!signature || !expected || signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return invalid;
  }

  const auto header = decode_object(header_part);
  // A missing or non-string alg compares as nullopt and fails like a wrong one.
  if (!header || read_text(*header, "alg") != "HS256") return invalid;

  const auto payload = decode_object(payload_part);
  if (!payload || payload->contains("aud")) return invalid;
  auto sub = read_text(*payload, "sub");
  const auto exp = read_i64(*payload, "exp");
  const auto iat = read_i64(*payload, "iat");
  auto jti = read_text(*payload, "jti");
  if (!sub || !exp || !iat || !jti) return invalid;
  // nullopt compares unequal to the expected text, so a missing or non-string token_use or
  // instance fails like a wrong one.
  if (read_text(*payload, "token_use") != kind_name(kind) || read_text(*payload, "instance") != keys.instance) {
    return invalid;
  }

  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Clamps so that subtracting the leeway cannot underflow. With now = 1000, an exp below 940 is
  // invalid, 940 to 999 is TokenExpired, and 1000 or later is accepted.
  const std::int64_t oldest_accepted = now < kMin + kTokenLeewaySeconds ? kMin : now - kTokenLeewaySeconds;
  if (*exp < oldest_accepted) return invalid;
  if (*exp < now) return std::unexpected(CryptoError::TokenExpired);

  // kind and instance are taken from the call; the checks above already proved the payload names
  // the same values.
  TokenClaims claims;
  claims.sub = std::move(*sub);
  claims.exp = *exp;
  claims.iat = *iat;
  claims.jti = std::move(*jti);
  claims.kind = kind;
  claims.instance = keys.instance;
  return claims;
}

std::expected<IssuedToken, CryptoError> issue(const JwtKeys& keys, std::string_view user_id, TokenKind kind,
                                              std::chrono::seconds lifetime) {
  // JSON text cannot carry a subject that is not UTF-8.
  if (!base::is_valid_utf8(user_id)) return std::unexpected(CryptoError::TokenGenerationFailed);
  const auto issued_at = Clock::now();
  // Guards the addition below against overflowing the clock's range.
  if (issued_at > Clock::time_point::max() - lifetime) base::internal_fault("token expiry is not representable");
  const auto expires_at = issued_at + lifetime;
  // The constructor reads the clock again for iat, so iat can be a second later than issued_at
  // when the two reads straddle a second boundary.
  TokenClaims claims(user_id, expires_at);
  claims.kind = kind;
  claims.instance = keys.instance;

  // The MAC covers exactly the header, the dot and the payload built so far; the dot and signature
  // are appended only afterwards.
  std::string token = b64url(kHeaderJson);
  token += '.';
  token += b64url(claims.to_json());
  const auto mac = hmac_sha256(keys.encoding_key, token);
  if (!mac) return std::unexpected(CryptoError::TokenGenerationFailed);
  token += '.';
  token += detail::base64_encode(*mac, Base64Form::Url);
  return IssuedToken{std::move(token), issued_at, expires_at};
}

// Copies the base claims into the kind-specific type through its TokenClaims base, since the
// derived types add no members.
template <typename Claims>
std::expected<Claims, CryptoError> validate_as(const JwtKeys& keys, std::string_view token, std::int64_t now,
                                               TokenKind kind) {
  auto claims = validate(keys, token, now, kind);
  if (!claims) return std::unexpected(claims.error());
  Claims out;
  static_cast<TokenClaims&>(out) = std::move(*claims);
  return out;
}

}  // namespace

std::int64_t unix_seconds(Clock::time_point t) noexcept {
  // floor rather than truncation: a time half a second before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

TokenClaims::TokenClaims(std::string_view user_id, Clock::time_point expires_at)
    : sub(user_id),
      exp(unix_seconds(expires_at)),
      iat(unix_seconds(Clock::now())),
      jti(detail::new_uuid_v4()) {}

// Compared in whole seconds, so an exp equal to the current second is not yet expired.
bool TokenClaims::is_expired() const { return exp < unix_seconds(Clock::now()); }

std::string TokenClaims::to_json() const {
  // Members in the given order: the order is part of the token form.
  json::Writer w;
  w.begin_object().key("sub").string(sub).key("exp").number(exp).key("iat").number(iat).key("jti").string(jti);
  w.key("token_use").string(kind_name(kind)).key("instance").string(instance);
  return std::move(w.end_object()).take();
}

// Unlike TokenClaims::is_expired, this compares exact time points, so a token counts as expired at
// its expiry instant.
bool IssuedToken::is_expired() const { return expires_at <= Clock::now(); }

std::expected<IssuedToken, CryptoError> issue_access_token(const JwtKeys& keys, std::string_view user_id) {
  return issue(keys, user_id, TokenKind::Access, kAccessTokenLifetime);
}

std::expected<IssuedToken, CryptoError> issue_refresh_token(const JwtKeys& keys, std::string_view user_id) {
  return issue(keys, user_id, TokenKind::Refresh, kRefreshTokenLifetime);
}

std::expected<AccessTokenClaims, CryptoError> validate_access_token(const JwtKeys& keys, std::string_view token,
                                                                    std::int64_t now_unix_seconds) {
  return validate_as<AccessTokenClaims>(keys, token, now_unix_seconds, TokenKind::Access);
}

// Reads the clock once and passes whole seconds to the overload that takes a time.
std::expected<AccessTokenClaims, CryptoError> validate_access_token(const JwtKeys& keys, std::string_view token) {
  return validate_access_token(keys, token, unix_seconds(Clock::now()));
}

std::expected<RefreshTokenClaims, CryptoError> validate_refresh_token(const JwtKeys& keys, std::string_view token,
                                                                      std::int64_t now_unix_seconds) {
  return validate_as<RefreshTokenClaims>(keys, token, now_unix_seconds, TokenKind::Refresh);
}

std::expected<RefreshTokenClaims, CryptoError> validate_refresh_token(const JwtKeys& keys, std::string_view token) {
  return validate_refresh_token(keys, token, unix_seconds(Clock::now()));
}

}  // namespace harborvale::crypto
