/*
 * Checks that access and refresh tokens are issued with a fixed header and a fixed payload member
 * order, and that each validates only as its own kind and only under keys with the same instance.
 * It also checks that tokens are refused when altered, malformed or wrongly claimed. Local helpers
 * build tokens by hand: b64url and signed_token produce a correctly signed token from raw JSON
 * under a plain secret, so each refusal case fails only for the defect it names. parts splits a
 * token on its dots. Most tests share kKeys, built once from the same secret the hand-built tokens
 * use.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base64.hpp"
#include "harborvale/crypto/jwt.hpp"

namespace harborvale::crypto {
namespace {

using detail::Base64Form;

// Encodes raw text as URL-safe Base64 of its bytes, the form used for each token part.
std::string b64url(std::string_view text) {
  return detail::base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               Base64Form::Url);
}

// Decodes a URL-safe Base64 part back to text. A failed decode records a test failure showing the
// input and yields an empty string, so later comparisons also fail instead of crashing.
std::string unb64url(std::string_view text) {
  const auto bytes = detail::base64_decode(text, Base64Form::Url);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A correctly signed token with any header and payload.
std::string signed_token(std::string_view secret, std::string_view header, std::string_view payload) {
  // The HMAC covers the two encoded parts joined by a dot, exactly as they appear in the token,
  // not the raw JSON.
  const std::string input = b64url(header) + "." + b64url(payload);
  // SHA-256 output is 32 bytes; length receives the count HMAC actually wrote, and that count is
  // what gets encoded.
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + detail::base64_encode(ByteView(mac, length), Base64Form::Url);
}

// Splits on every dot with no limit, so "a.b.c" gives three parts, "a.b.c.d" four and an empty
// token one empty part; tests use the count to check the three-part shape.
std::vector<std::string> parts(const std::string& token) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    out.push_back(token.substr(start, dot - start));
  }
  out.push_back(token.substr(start));
  return out;
}

// Header bytes every issued token must carry, with typ before alg and no spaces.
constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";
// Built once for the file; its secret is the same text the refusal test passes to signed_token, so
// hand-signed tokens carry signatures these keys accept.
const JwtKeys kKeys = JwtKeys::from_secret("test secret");

// Accepts only 36-character lowercase text with hyphens at 8, 13, 18 and 23, a '4' at 14 and one
// of 8, 9, a or b at 19, e.g. 0f8e2c1a-3b4d-4e5f-9a6b-7c8d9e0f1a2b.
bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
    if (hyphen_place ? s[i] != '-' : !hex) return false;
  }
  return true;
}

TEST(Jwt, IssuedTokensCarryTheirClaimsInOrder) {
  std::set<std::string> jtis;
  const struct {
    // Both issue functions must share one signature for this pointer type to hold either of them.
    decltype(&issue_access_token) issue;
    std::chrono::seconds lifetime;
    const char* use;
  } kinds[] = {{&issue_access_token, kAccessTokenLifetime, "access"},
               {&issue_refresh_token, kRefreshTokenLifetime, "refresh"}};
  for (const auto& kind : kinds) {
    // Two rounds per kind give four tokens, whose jti values are collected to check that they all
    // differ.
    for (int round = 0; round < 2; ++round) {
      const auto issued = kind.issue(kKeys, "17");
      ASSERT_TRUE(issued.has_value());
      EXPECT_EQ(issued->expires_at - issued->issued_at, kind.lifetime);
      EXPECT_FALSE(issued->is_expired());

      std::optional<TokenClaims> claims;
      // Each kind is checked with its own validator, since the other kind's validator refuses it.
      if (kind.issue == &issue_access_token) {
        if (auto valid = validate_access_token(kKeys, issued->token)) claims = *valid;
      } else if (auto valid = validate_refresh_token(kKeys, issued->token)) {
        claims = *valid;
      }
      ASSERT_TRUE(claims.has_value());
      const auto p = parts(issued->token);
      ASSERT_EQ(p.size(), 3U);
      EXPECT_EQ(unb64url(p[0]), kHeader);
      // The payload must match byte for byte, so the order sub, exp, iat, jti, token_use, instance
      // and the absence of spaces are both fixed; the values come from the validated claims.
      EXPECT_EQ(unb64url(p[1]), fmt::format(R"({{"sub":"17","exp":{},"iat":{},"jti":"{}","token_use":"{}","instance":"{}"}})",
                                            claims->exp, claims->iat, claims->jti, kind.use, kKeys.instance));

      const auto issued_second = unix_seconds(issued->issued_at);
      EXPECT_EQ(claims->exp, issued_second + kind.lifetime.count());
      // iat may be the whole second of issued_at or the one after it.
      EXPECT_TRUE(claims->iat == issued_second || claims->iat == issued_second + 1) << claims->iat;
      EXPECT_TRUE(is_uuid_v4(claims->jti)) << claims->jti;
      jtis.insert(claims->jti);
    }
  }
  EXPECT_EQ(jtis.size(), 4U);
  // The instance text of any JwtKeys must be 22 characters long.
  EXPECT_EQ(kKeys.instance.size(), 22U);
}

TEST(Jwt, EachKindPassesOnlyItsOwnValidation) {
  const auto access = issue_access_token(kKeys, "5").value();
  const auto refresh = issue_refresh_token(kKeys, "5").value();
  EXPECT_EQ(validate_access_token(kKeys, access.token).value().subject(), "5");
  EXPECT_EQ(validate_refresh_token(kKeys, refresh.token).value().subject(), "5");
  // A token of the other kind is refused as a plain format error, not with a distinct error.
  EXPECT_EQ(validate_refresh_token(kKeys, access.token).error(), CryptoError::InvalidTokenFormat);
  EXPECT_EQ(validate_access_token(kKeys, refresh.token).error(), CryptoError::InvalidTokenFormat);
}

TEST(Jwt, KeysMadeAnewUnderTheSameSecretRefuseEarlierTokens) {
  const auto before = JwtKeys::from_secret("kept across restarts");
  const auto after = JwtKeys::from_secret("kept across restarts");
  // Two keys built from one secret differ in instance, and tokens carry the issuer's instance, so
  // the later keys refuse both kinds while the issuing keys still accept.
  EXPECT_NE(before.instance, after.instance);
  const auto access = issue_access_token(before, "1").value().token;
  const auto refresh = issue_refresh_token(before, "1").value().token;
  EXPECT_EQ(validate_access_token(after, access).error(), CryptoError::InvalidTokenFormat);
  EXPECT_EQ(validate_refresh_token(after, refresh).error(), CryptoError::InvalidTokenFormat);
  EXPECT_TRUE(validate_refresh_token(before, refresh).has_value());
}

TEST(Jwt, LeewayEdges) {
  const auto token = issue_refresh_token(kKeys, "1").value().token;
  const auto exp = validate_refresh_token(kKeys, token).value().exp;
  // Validation time is exp plus the offset. At or before exp the token is valid, and up to 60
  // seconds past it TokenExpired is reported. From 61 seconds on it is a plain format error.
  const std::pair<std::int64_t, std::expected<bool, CryptoError>> cases[] = {
      {-1, true},
      {0, true},
      {1, std::unexpected(CryptoError::TokenExpired)},
      {30, std::unexpected(CryptoError::TokenExpired)},
      {60, std::unexpected(CryptoError::TokenExpired)},
      {61, std::unexpected(CryptoError::InvalidTokenFormat)},
  };
  for (const auto& [offset, want] : cases) {
    // The third argument sets the validation time in Unix seconds in place of the clock.
    const auto got = validate_refresh_token(kKeys, token, exp + offset);
    if (want.has_value()) {
      EXPECT_TRUE(got.has_value()) << offset;
    } else {
      EXPECT_EQ(got.error(), want.error()) << offset;
    }
  }
}

TEST(Jwt, RefusesTokensThatFailAnyCheck) {
  const std::string secret = "test secret";
  const std::string good = issue_refresh_token(kKeys, "9").value().token;
  const auto p = parts(good);
  const std::string payload = unb64url(p[1]);
  // Ten minutes ahead, so hand-built payloads are not refused for expiry and each fails only by
  // its named defect.
  const std::string future = std::to_string(unix_seconds(std::chrono::system_clock::now()) + 600);
  // Signs any payload under kHeader with the same secret as kKeys, giving a signature that
  // verifies.
  const auto with = [&](std::string_view body) { return signed_token(secret, kHeader, body); };
  const std::string kind_claims = R"("token_use":"refresh","instance":")" + kKeys.instance + R"(")";
  // Starts with a comma so it can follow an exp value; carries iat, jti and the refresh kind
  // claims for kKeys.
  const std::string claims_tail = R"(,"iat":1,"jti":"x",)" + kind_claims + "}";

  // Cases fall into three groups. Some have a signature that does not match: altered payload,
  // another secret, cut signature, or the nested header over the good signature. Some have the
  // wrong shape or encoding. The rest are correctly signed but break a rule: a bad or missing
  // algorithm, a missing, duplicate or wrongly typed member, an exp that is text, fractional or
  // too large, or a size above kMaxTokenBytes, which the padding alone exceeds.
  const struct {
    const char* why;
    std::string token;
  } cases[] = {
      {"payload altered after signing", p[0] + "." + b64url(R"({"sub":"1")" + payload.substr(8)) + "." + p[2]},
      {"signed under another secret", issue_access_token(JwtKeys::from_secret("other"), "9").value().token},
      {"signature cut short", good.substr(0, good.size() - 2)},
      {"two parts", p[0] + "." + p[1]},
      {"four parts", good + "." + p[2]},
      {"empty", ""},
      {"payload not Base64", p[0] + ".***." + p[2]},
      {"payload not JSON", signed_token(secret, kHeader, "not json")},
      {"payload an array", signed_token(secret, kHeader, "[1,2]")},
      {"algorithm none", signed_token(secret, R"({"typ":"JWT","alg":"none"})", payload)},
      {"algorithm HS512", signed_token(secret, R"({"typ":"JWT","alg":"HS512"})", payload)},
      {"no algorithm", signed_token(secret, R"({"typ":"JWT"})", payload)},
      {"audience", with(R"({"sub":"9","exp":)" + future + R"(,"aud":"x")" + claims_tail)},
      {"missing jti", with(R"({"sub":"9","exp":)" + future + R"(,"iat":1,)" + kind_claims + "}")},
      {"missing exp", with(R"({"sub":"9","iat":1,"jti":"x",)" + kind_claims + "}")},
      {"missing token_use", with(R"({"sub":"9","exp":)" + future + R"(,"iat":1,"jti":"x","instance":")" +
                                 kKeys.instance + R"("})")},
      {"missing instance", with(R"({"sub":"9","exp":)" + future + R"(,"iat":1,"jti":"x","token_use":"refresh"})")},
      {"another instance", with(R"({"sub":"9","exp":)" + future +
                                R"(,"iat":1,"jti":"x","token_use":"refresh","instance":"elsewhere"})")},
      {"token_use of the other kind", with(R"({"sub":"9","exp":)" + future + R"(,"iat":1,"jti":"x","token_use":"access",)" +
                                           R"("instance":")" + kKeys.instance + R"("})")},
      {"doubled sub", with(R"({"sub":"9","sub":"8","exp":)" + future + claims_tail)},
      {"exp as text", with(R"({"sub":"9","exp":")" + future + "\"" + claims_tail)},
      {"exp fractional", with(R"({"sub":"9","exp":)" + future + ".5" + claims_tail)},
      {"exp past 64 bits", with(R"({"sub":"9","exp":18446744073709551615)" + claims_tail)},
      {"sub a number", with(R"({"sub":9,"exp":)" + future + claims_tail)},
      {"signed but over the size cap",
       with(R"({"sub":"9","exp":)" + future + R"(,"pad":")" + std::string(kMaxTokenBytes, 'a') + "\"" + claims_tail)},
      {"unsigned header of many objects", b64url("[" + std::string(4000, '{') + "]") + "." + p[1] + "." + p[2]},
  };
  // Every refusal, whatever its cause, must surface as InvalidTokenFormat.
  for (const auto& c : cases) {
    const auto got = validate_refresh_token(kKeys, c.token);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_EQ(got.error(), CryptoError::InvalidTokenFormat) << c.why;
  }

  // Members in another order, unknown members and other header members are fine.
  const auto reordered =
      with("{" + kind_claims + R"(,"jti":"x","nbf":99999999999,"iat":1,"exp":)" + future + R"(,"sub":"9"})");
  // The far-future nbf is still accepted, so unknown or unchecked members do not block validation.
  EXPECT_TRUE(validate_refresh_token(kKeys, reordered).has_value());
  // Header members beyond alg, and a missing typ, are accepted as long as alg is HS256.
  const auto extra_header = signed_token(secret, R"({"alg":"HS256","kid":"a"})", payload);
  EXPECT_TRUE(validate_refresh_token(kKeys, extra_header).has_value());
}

TEST(Jwt, PayloadEscapesTheSubjectAsJsonText) {
  // The subject mixes characters that need escaping with ones that must pass through unchanged.
  TokenClaims claims("q\" b\\ /\b\f\n\r\t\x01\x1f\x7f é\xE2\x80\xA8", std::chrono::system_clock::now());
  // Fields are set directly after construction so the expected text is fixed; exp may be negative.
  claims.exp = -5;
  claims.iat = 1734180000;
  claims.jti = "j";
  claims.kind = TokenKind::Refresh;
  claims.instance = "i";
  EXPECT_EQ(claims.to_json(),
            "{\"sub\":\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\xE2\x80\xA8\","
            "\"exp\":-5,\"iat\":1734180000,\"jti\":\"j\",\"token_use\":\"refresh\",\"instance\":\"i\"}");
}

TEST(Jwt, ExpiryTestsOfClaimsAndIssuedTokens) {
  // Claims built with a time two seconds in the past are already expired; raising exp by 60 makes
  // them unexpired.
  RefreshTokenClaims claims("3", std::chrono::system_clock::now() - std::chrono::seconds(2));
  EXPECT_TRUE(claims.is_expired());
  claims.exp += 60;
  EXPECT_FALSE(claims.is_expired());

  const auto now = std::chrono::system_clock::now();
  // An expires_at equal to the creation moment counts as expired by the time it is checked; five
  // seconds ahead does not.
  EXPECT_TRUE((IssuedToken{"t", now, now}).is_expired());
  EXPECT_FALSE((IssuedToken{"t", now, now + std::chrono::seconds(5)}).is_expired());
}

TEST(Jwt, ConfiguredSecretIsTakenUntrimmedElseRandom) {
  {
    // Surrounding whitespace is kept, so a token made under the trimmed secret does not validate.
    const std::string_view configured = " s3cret\t";
    EXPECT_EQ(load_jwt_secret(configured), " s3cret\t");
    const auto token = issue_access_token(JwtKeys::from_secret("s3cret"), "1").value().token;
    EXPECT_FALSE(validate_access_token(JwtKeys::from_secret(load_jwt_secret(configured)), token).has_value());
  }
  // Absent, empty, whitespace-only (including an ideographic space) and non-UTF-8 values are each
  // replaced by a random 64-character secret, different on every call.
  for (const char* unusable : {static_cast<const char*>(nullptr), "", " \t\u3000", "\xff\xfe"}) {
    const auto configured = unusable ? std::optional<std::string_view>(unusable) : std::nullopt;
    const auto a = load_jwt_secret(configured);
    const auto b = load_jwt_secret(configured);
    EXPECT_EQ(a.size(), 64U);
    EXPECT_NE(a, b);
  }
}

TEST(Jwt, KeysMadeOnceKeepTheirTokensAndOtherSecretsRefuseThem) {
  // A random secret, as used when none is configured.
  const auto keys = JwtKeys::from_secret(load_jwt_secret(std::nullopt));
  const auto token = issue_refresh_token(keys, "4").value().token;
  EXPECT_TRUE(validate_refresh_token(keys, token).has_value());
  // A process with another secret (as after a restart) refuses the token.
  EXPECT_EQ(validate_refresh_token(JwtKeys::from_secret(load_jwt_secret(std::nullopt)), token).error(),
            CryptoError::InvalidTokenFormat);
}

}  // namespace
}  // namespace harborvale::crypto
