/*
 * Tests Argon2 password hashing and its verification against PHC strings. hash_password produces
 * one fixed argon2id form with a random salt. verify_password reads variant, version, costs, data,
 * salt and output length from the stored text, which phc_by_argon2 builds directly with libargon2
 * under other settings. Verification returns true or false for a usable PHC string and an error
 * for text that is not one; the classification test pins which side each malformed form falls on.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base64.hpp"
#include "harborvale/crypto/password.hpp"

namespace harborvale::crypto {
namespace {

using detail::Base64Form;

// Unpadded standard Base64, the form the PHC texts here use for data, salt and hash.
std::string b64(std::string_view text) {
  return detail::base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                               Base64Form::Unpadded);
}

// A PHC text made straight by libargon2 with the given settings.
std::string phc_by_argon2(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                          std::string_view password, std::string_view salt, std::string_view data = {},
                          std::size_t out_len = 32, bool write_version = true) {
  Bytes out(out_len);
  // Zero-initialised so fields not set below, such as the secret and allocation callbacks, stay
  // empty.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  // Empty associated data is passed as a null pointer, not as an empty buffer.
  ctx.ad = data.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data()));
  ctx.adlen = static_cast<std::uint32_t>(data.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  // Lanes and threads both follow p, the parallelism written into the text.
  ctx.lanes = p;
  ctx.threads = p;
  ctx.version = version;
  EXPECT_EQ(argon2_ctx(&ctx, type), ARGON2_OK);
  // argon2_type2string with 0 gives the lowercase variant name, e.g. argon2id.
  std::string text = fmt::format("${}", argon2_type2string(type, 0));
  // Leaving v= out lets a test check how a missing version is read.
  if (write_version) text += fmt::format("$v={}", version);
  text += fmt::format("$m={},t={},p={}", m, t, p);
  // Associated data goes in as a data= parameter after the costs.
  if (!data.empty()) text += ",data=" + b64(data);
  return text + "$" + b64(salt) + "$" + detail::base64_encode(out, Base64Form::Unpadded);
}

TEST(Password, FreshHashHasTheFixedFormAndVerifiesOnlyItsPassword) {
  const auto first = hash_password("Correct Horse");
  const auto second = hash_password("Correct Horse");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Each hash has its own random salt, so equal passwords give different texts.
  EXPECT_NE(*first, *second);

  for (const auto& text : {*first, *second}) {
    // The prefix is 31 characters, the 16-byte salt 22, a dollar 1 and the 32-byte hash 43
    // unpadded Base64 characters: 31 + 22 + 1 + 43 = 97.
    EXPECT_EQ(text.size(), 97U);
    EXPECT_TRUE(text.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << text;
    // Searching from 30 finds the dollar at index 30 that ends the prefix, so the salt starts at
    // 31.
    const auto salt_start = text.find('$', 30) + 1;
    const auto hash_start = text.find('$', salt_start) + 1;
    EXPECT_EQ(hash_start - salt_start - 1, 22U);
    EXPECT_EQ(text.size() - hash_start, 43U);
    EXPECT_EQ(verify_password("Correct Horse", text), true);
    EXPECT_EQ(verify_password("correct Horse", text), false);
  }
}

TEST(Password, EmptyPasswordIsRefusedButBlankIsAPassword) {
  // An empty password is an error for hashing and for verifying, while a single space is an
  // ordinary password.
  EXPECT_EQ(hash_password("").error(), CryptoError::InvalidPasswordFormat);
  const auto blank = hash_password(" ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(verify_password(" ", *blank), true);
  EXPECT_EQ(verify_password("", *blank).error(), CryptoError::InvalidPasswordFormat);
  EXPECT_EQ(verify_password("", "not a phc text").error(), CryptoError::InvalidPasswordFormat);
}

TEST(Password, ChangedHashCharacterVerifiesFalse) {
  auto text = hash_password("pw").value();
  // In a 97-character text the hash spans indexes 54 to 96, so index 77 lies inside it, and
  // swapping between A and B keeps the text valid Base64.
  const auto middle = text.size() - 20;
  text[middle] = text[middle] == 'A' ? 'B' : 'A';
  // A changed hash gives false, not an error.
  EXPECT_EQ(verify_password("pw", text), false);
}

TEST(Password, VerificationUsesTheStoredSettings) {
  const std::string salt = "saltsaltsalt";
  // Each stored text uses settings other than the defaults, so verification must take them from
  // the text; a right and a wrong password are checked for each.
  const struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"other costs", phc_by_argon2(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, "pw", salt)},
      {"argon2i, two lanes", phc_by_argon2(Argon2_i, ARGON2_VERSION_13, 64, 3, 2, "pw", salt)},
      {"argon2d", phc_by_argon2(Argon2_d, ARGON2_VERSION_13, 32, 1, 1, "pw", salt)},
      {"version 16", phc_by_argon2(Argon2_id, ARGON2_VERSION_10, 64, 1, 1, "pw", salt)},
      {"no version means 16", phc_by_argon2(Argon2_id, ARGON2_VERSION_10, 64, 1, 1, "pw", salt, {}, 32, false)},
      {"associated data", phc_by_argon2(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, "pw", salt, "context")},
      {"16-byte output", phc_by_argon2(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, "pw", salt, {}, 16)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_password("pw", c.stored), true) << c.name << ": " << c.stored;
    EXPECT_EQ(verify_password("pW", c.stored), false) << c.name;
  }
}

TEST(Password, StoredTextClassification) {
  // Salt and hash are taken from one valid text so each case differs from it in a single place.
  const std::string good = phc_by_argon2(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, "pw", "saltsaltsalt");
  const std::string hash = good.substr(good.rfind('$'));
  const std::string salt = "$" + b64("saltsaltsalt");
  // Malformed text must be an error, well-formed text whose settings cannot be verified must be
  // plain false, and only the unchanged good text is true.
  const auto invalid = std::unexpected(CryptoError::InvalidPasswordFormat);
  const struct {
    std::string stored;
    std::expected<bool, CryptoError> want;
  } cases[] = {
      // Not PHC strings at all.
      {"", invalid},
      {"plain text", invalid},
      {"$", invalid},
      {"$Argon2id$v=19$m=64,t=1,p=1" + salt + hash, invalid},
      {"$argon2id$v=19$m=64,t=1,p=1" + salt + "$not*base64", invalid},
      {"$argon2id$v=19$m=64,t=1,m=64,p=1" + salt + hash, invalid},
      {"$argon2id$v=19$m=64,t=1,p=1" + salt + hash + "$extra", invalid},
      {"$argon2id$v=x$m=64,t=1,p=1" + salt + hash, invalid},
      {"$argon2id$v=19$m=64,t=1,p=1$$" + hash.substr(1), invalid},
      // PHC strings this program cannot verify.
      {"$argon2id$v=19$m=64,t=1,p=1", false},
      {"$argon2id$v=19$m=64,t=1,p=1" + salt, false},
      {"$scrypt$v=19$m=64,t=1,p=1" + salt + hash, false},
      {"$argon2id$v=19$m=64,t=1,p=1,x=1" + salt + hash, false},
      {"$argon2id$v=19$m=1,t=1,p=1" + salt + hash, false},
      {"$argon2id$v=19$m=64,t=0,p=1" + salt + hash, false},
      {"$argon2id$v=19$m=64,t=1,p=x" + salt + hash, false},
      {"$argon2id$v=18$m=64,t=1,p=1" + salt + hash, false},
      {"$argon2id$v=19$m=64,t=1,p=1$" + b64("short") + hash, false},
      {"$argon2id$v=19$m=64,t=1,p=1$sa.t" + hash, false},
      {good, true},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_password("pw", c.stored), c.want) << c.stored;
}

TEST(CryptoError, DisplayTexts) {
  // The formatter for CryptoError must give exactly these texts.
  const std::pair<CryptoError, std::string_view> cases[] = {
      {CryptoError::InvalidPasswordFormat, "Invalid password format"},
      {CryptoError::PasswordHashingFailed, "Password hashing failed"},
      {CryptoError::InvalidTokenFormat, "Invalid token format"},
      {CryptoError::TokenExpired, "Token has expired"},
      {CryptoError::TokenGenerationFailed, "Token generation failed"},
      {CryptoError::InvalidKeyFormat, "Invalid key format"},
      {CryptoError::KeyGenerationFailed, "Key generation failed"},
      {CryptoError::EncryptionFailed, "Encryption failed"},
      {CryptoError::DecryptionFailed, "Decryption failed"},
      {CryptoError::InvalidCiphertext, "Invalid ciphertext"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(fmt::format("{}", error), text);
}

}  // namespace
}  // namespace harborvale::crypto
