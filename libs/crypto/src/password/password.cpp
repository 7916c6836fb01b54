/*
 * Hashes passwords with Argon2id at the library's fixed cost settings and a fresh random salt, and
 * writes the result as a PHC string. Verification accepts a stored PHC string of any Argon2
 * variant. verify_password parses the text with parse_phc, turns its fields into Argon2 settings
 * with settings_of, recomputes a hash of the stored length and compares the two in constant time.
 * Text that is not a PHC string gives an InvalidPasswordFormat error, while a well-formed string
 * naming settings this code cannot use gives false. Both functions refuse an empty password.
 */
#include "harborvale/crypto/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>
#include <fmt/format.h>

#include "base64.hpp"
#include "harborvale/base/text.hpp"
#include "password/phc.hpp"
#include "random.hpp"

namespace harborvale::crypto {
namespace {

using detail::Base64Form;

// PHC limits on the optional parameters.
constexpr std::size_t kMaxKeyIdBytes = 8;
constexpr std::size_t kMaxDataBytes = 32;

std::optional<argon2_type> argon2_variant(std::string_view id) {
  if (id == "argon2d") return Argon2_d;
  if (id == "argon2i") return Argon2_i;
  if (id == "argon2id") return Argon2_id;
  return std::nullopt;
}

// Only plain decimal text passes. An explicit plus sign is refused here, and so is any value above
// UINT32_MAX, such as "4294967296".
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  const auto value = base::parse_u64(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// The settings a stored text names, or nullopt when Argon2 cannot use them.
// Parameters left out take the values new hashes use.
struct Settings {
  argon2_type variant = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_10;
  std::uint32_t memory_kib = kPasswordMemoryKib;
  std::uint32_t time_cost = kPasswordTimeCost;
  std::uint32_t lanes = kPasswordLanes;
  Bytes data;
  Bytes salt;
};

std::optional<Settings> settings_of(const detail::PhcString& phc) {
  Settings s;
  const auto variant = argon2_variant(phc.algorithm);
  if (!variant) return std::nullopt;
  s.variant = *variant;
  // Only the two Argon2 versions are accepted. A version that does not parse compares unequal to
  // both and is refused as well.
  if (phc.version) {
    const auto version = read_u32(*phc.version);
    if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return std::nullopt;
    s.version = *version;
  }
  for (const auto& [name, value] : phc.params) {
    // The conditional expression picks which field receives the number. No name can arrive twice,
    // because parse_params refuses repeated names.
    if (name == "m" || name == "t" || name == "p") {
      const auto number = read_u32(value);
      if (!number) return std::nullopt;
      (name == "m" ? s.memory_kib : name == "t" ? s.time_cost : s.lanes) = *number;
    } else if (name == "keyid") {
      // Names a secret key kept elsewhere; there is none here, so it only has to be well formed.
      const auto keyid = detail::base64_decode(value, Base64Form::Unpadded);
      if (!keyid || keyid->size() > kMaxKeyIdBytes) return std::nullopt;
    } else if (name == "data") {
      auto data = detail::base64_decode(value, Base64Form::Unpadded);
      if (!data || data->size() > kMaxDataBytes) return std::nullopt;
      s.data = std::move(*data);
    } else {
      // Any other parameter name makes the settings unusable, so verification answers false.
      return std::nullopt;
    }
  }
  // A PHC string may end after its parameters, but without a salt Argon2 cannot recompute the
  // hash.
  if (!phc.salt) return std::nullopt;
  auto salt = detail::base64_decode(*phc.salt, Base64Form::Unpadded);
  if (!salt) return std::nullopt;
  s.salt = std::move(*salt);
  return s;
}

// Argon2 takes 32-bit lengths, so larger sizes could not be passed to it without truncation.
bool fits_u32(std::size_t n) { return n <= UINT32_MAX; }

}  // namespace

std::expected<std::string, CryptoError> hash_password(std::string_view password) {
  if (password.empty()) return std::unexpected(CryptoError::InvalidPasswordFormat);
  if (!fits_u32(password.size())) return std::unexpected(CryptoError::PasswordHashingFailed);

  // The salt is fresh for each hash, so hashing one password twice gives two different strings,
  // and both of them verify.
  std::array<std::uint8_t, kPasswordSaltBytes> salt{};
  detail::fill_random(salt);
  std::array<std::uint8_t, kPasswordHashBytes> hash{};
  const int rc = argon2id_hash_raw(kPasswordTimeCost, kPasswordMemoryKib, kPasswordLanes, password.data(),
                                   password.size(), salt.data(), salt.size(), hash.data(), hash.size());
  if (rc != ARGON2_OK) return std::unexpected(CryptoError::PasswordHashingFailed);

  // The salt and hash are written as unpadded base64, the same form settings_of and parse_phc
  // decode them from.
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", static_cast<unsigned>(ARGON2_VERSION_13),
                     kPasswordMemoryKib, kPasswordTimeCost, kPasswordLanes,
                     detail::base64_encode(salt, Base64Form::Unpadded),
                     detail::base64_encode(hash, Base64Form::Unpadded));
}

std::expected<bool, CryptoError> verify_password(std::string_view password, std::string_view stored) {
  if (password.empty()) return std::unexpected(CryptoError::InvalidPasswordFormat);
  const auto phc = detail::parse_phc(stored);
  if (!phc) return std::unexpected(CryptoError::InvalidPasswordFormat);

  auto settings = settings_of(*phc);
  // Unusable settings, a missing hash field or an oversize length give false rather than an error:
  // the string is well formed but cannot be verified here.
  if (!settings || !phc->hash || !fits_u32(password.size()) || !fits_u32(phc->hash->size())) return false;

  // The output length is taken from the stored hash. A stored 16-byte hash is recomputed at 16
  // bytes and compared byte for byte.
  Bytes output(phc->hash->size());
  argon2_context ctx{};
  ctx.out = output.data();
  ctx.outlen = static_cast<std::uint32_t>(output.size());
  // Argon2 only reads the password (no clearing flag is set).
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = settings->salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(settings->salt.size());
  // Associated data comes from the data parameter; when it is absent, a null pointer with length
  // zero is passed.
  ctx.ad = settings->data.empty() ? nullptr : settings->data.data();
  ctx.adlen = static_cast<std::uint32_t>(settings->data.size());
  ctx.t_cost = settings->time_cost;
  ctx.m_cost = settings->memory_kib;
  ctx.lanes = settings->lanes;
  ctx.threads = 1;  // stay on the calling thread whatever the lane count
  ctx.version = settings->version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Any refusal by Argon2 ends in false. Examples are a memory cost too small for the lane count
  // or a salt that is too short.
  if (argon2_ctx(&ctx, settings->variant) != ARGON2_OK) return false;

  // CRYPTO_memcmp takes the same time wherever the first differing byte lies.
  return CRYPTO_memcmp(output.data(), phc->hash->data(), output.size()) == 0;
}

}  // namespace harborvale::crypto
