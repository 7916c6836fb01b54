/*
 * Tests authenticated symmetric encryption with 32-byte keys. Each encrypt call uses a fresh
 * 12-byte nonce and returns the ciphertext with a 16-byte tag. decrypt refuses any change to
 * nonce, ciphertext or key. EncryptedData also has a padded Base64 text form whose length, padding
 * and characters are checked strictly.
 */
#include <gtest/gtest.h>

#include "harborvale/crypto/symmetric.hpp"

namespace harborvale::crypto {
namespace {

// A valid key of 32 equal bytes; different fill values give different keys.
SymmetricKey key_of(std::uint8_t fill) { return SymmetricKey::from_bytes(Bytes(32, fill)).value(); }

const Bytes kPlain{'s', 'e', 'c', 'r', 'e', 't'};

TEST(Symmetric, KeyMustBe32Bytes) {
  for (const std::size_t size : {0U, 31U, 33U}) {
    EXPECT_EQ(SymmetricKey::from_bytes(Bytes(size, 1)).error(), CryptoError::InvalidKeyFormat) << size;
  }
  EXPECT_TRUE(SymmetricKey::from_bytes(Bytes(32, 1)).has_value());
}

TEST(Symmetric, EachEncryptionIsFreshAndDecryptsBack) {
  const auto key = key_of(7);
  const auto a = symmetric::encrypt(key, kPlain).value();
  const auto b = symmetric::encrypt(key, kPlain).value();
  EXPECT_EQ(a.nonce.size(), 12U);
  // Ciphertext is the plaintext length plus a 16-byte tag, so 6 bytes become 22; an empty
  // plaintext gives the tag alone.
  EXPECT_EQ(a.ciphertext.size(), kPlain.size() + 16);
  // A fresh nonce each call gives different ciphertext for the same plaintext and key.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(symmetric::decrypt(key, a), kPlain);
  EXPECT_EQ(symmetric::decrypt(key, b), kPlain);

  const auto empty = symmetric::encrypt(key, {}).value();
  EXPECT_EQ(empty.ciphertext.size(), 16U);
  EXPECT_EQ(symmetric::decrypt(key, empty), Bytes{});
}

TEST(Symmetric, AnyChangeFailsAuthentication) {
  const auto key = key_of(7);
  const auto sealed = symmetric::encrypt(key, kPlain).value();
  // Flipping any single bit of the nonce or ciphertext must fail authentication.
  for (std::size_t i = 0; i < sealed.nonce.size(); ++i) {
    auto changed = sealed;
    changed.nonce[i] ^= 0x01;
    EXPECT_EQ(symmetric::decrypt(key, changed).error(), CryptoError::DecryptionFailed) << "nonce " << i;
  }
  for (std::size_t i = 0; i < sealed.ciphertext.size(); ++i) {
    auto changed = sealed;
    changed.ciphertext[i] ^= 0x80;
    EXPECT_EQ(symmetric::decrypt(key, changed).error(), CryptoError::DecryptionFailed) << "ciphertext " << i;
  }
  EXPECT_EQ(symmetric::decrypt(key_of(8), sealed).error(), CryptoError::DecryptionFailed);

  auto short_tag = sealed;
  // Shorter than a tag yet still DecryptionFailed, whereas a nonce of the wrong length is a format
  // error.
  short_tag.ciphertext.resize(15);
  EXPECT_EQ(symmetric::decrypt(key, short_tag).error(), CryptoError::DecryptionFailed);
  auto short_nonce = sealed;
  short_nonce.nonce.pop_back();
  EXPECT_EQ(symmetric::decrypt(key, short_nonce).error(), CryptoError::InvalidCiphertext);
}

TEST(Symmetric, TextFormRoundTripsAndIsStrict) {
  const auto key = key_of(3);
  const auto sealed = symmetric::encrypt(key, kPlain).value();
  const auto text = sealed.to_base64();
  // The text decodes to 12 + 22 = 34 bytes, and 34 is not a multiple of 3, so the text ends in
  // padding, which the second reject cuts off.
  EXPECT_EQ(EncryptedData::from_base64(text), sealed);

  // Too short for a nonce, missing padding, an embedded newline and empty text are each refused.
  const std::string rejects[] = {
      "AAAAAAAAAAAAAAA=",  // 11 bytes
      text.substr(0, text.find('=')),
      text.substr(0, 8) + "\n" + text.substr(8),
      "",
  };
  for (const auto& bad : rejects) {
    EXPECT_EQ(EncryptedData::from_base64(bad).error(), CryptoError::InvalidCiphertext) << bad;
  }

  // Exactly 12 bytes parse as a nonce with empty ciphertext, which then fails authentication
  // because no tag is present.
  const auto nonce_only = EncryptedData::from_base64("AAAAAAAAAAAAAAAA").value();
  EXPECT_EQ(nonce_only.nonce.size(), 12U);
  EXPECT_TRUE(nonce_only.ciphertext.empty());
  EXPECT_EQ(symmetric::decrypt(key, nonce_only).error(), CryptoError::DecryptionFailed);
}

}  // namespace
}  // namespace harborvale::crypto
