/*
 * Tests RSA key pairs in PKCS#1 PEM, the RSA-sealed exchange of a 32-byte shared secret, and
 * KeyStore, which holds key pairs, peer public keys and shared secrets by name. An exchange
 * completes when one store seals a secret to the other's public key and the other opens it with
 * its own pair. Afterwards each store holds the secret under (own name, peer name). Copies of a
 * KeyStore share one state, and poisoning that state makes every operation fail. Two key pairs are
 * generated once and shared across tests.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base64.hpp"
#include "harborvale/crypto/keystore.hpp"
#include "keystore/shared.hpp"

namespace harborvale::crypto {

struct KeyStoreFaults {
  // Reaches the store's private shared state and poisons its maps, so the failure path can be
  // tested without a real fault.
  static void poison(KeyStore& store) { store.shared_->maps.poison(); }
};

namespace {

// RSA generation is slow; the tests share two pairs.
const KeyPair& pair_y() {
  // Generated on first use and kept for the process; value() throws if generation fails, failing
  // the first test that asks.
  static const KeyPair pair = generate_key_pair().value();
  return pair;
}
const KeyPair& pair_other() {
  static const KeyPair pair = generate_key_pair().value();
  return pair;
}

// The same key in the SubjectPublicKeyInfo form ("PUBLIC KEY"), which is not PKCS#1.
std::string spki_of(const KeyPair& pair) {
  // Drops the BEGIN line and everything from END on, then removes newlines to leave the Base64
  // body of the PKCS#1 DER.
  const auto pkcs1 = pair.public_pem;
  auto body = pkcs1.substr(pkcs1.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  std::string b64;
  for (char c : body) if (c != '\n') b64 += c;
  const auto der = detail::base64_decode(b64, detail::Base64Form::Padded).value();
  // AlgorithmIdentifier rsaEncryption + BIT STRING wrapper of the PKCS#1 key.
  const std::uint8_t prefix[] = {0x30, 0x82, 0, 0, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0, 0, 0x00};
  // Positions 2-3 and 21-22 of the prefix are zeroed length fields, filled below high byte first.
  Bytes spki(sizeof prefix + der.size());
  std::copy(std::begin(prefix), std::end(prefix), spki.begin());
  std::copy(der.begin(), der.end(), spki.begin() + sizeof prefix);
  // The inner length counts the DER plus the last prefix byte, and the outer one counts everything
  // after the first four bytes. For a 270-byte DER they are 271 (0x01 0x0f) and 290 (0x01 0x22).
  const std::size_t bit_len = der.size() + 1;
  spki[21] = static_cast<std::uint8_t>(bit_len >> 8);
  spki[22] = static_cast<std::uint8_t>(bit_len);
  const std::size_t total = spki.size() - 4;
  spki[2] = static_cast<std::uint8_t>(total >> 8);
  spki[3] = static_cast<std::uint8_t>(total);
  const auto text = detail::base64_encode(spki, detail::Base64Form::Padded);
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  // Rewraps the Base64 text at 64 characters per line.
  for (std::size_t i = 0; i < text.size(); i += 64) pem += text.substr(i, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

// Requires a trailing newline and BEGIN and END lines with the label. Body lines must be exactly
// 64 characters except a last one of 1 to 64, and the body must decode as padded Base64.
void expect_pem(const std::string& pem, const std::string& label) {
  ASSERT_TRUE(pem.ends_with('\n'));
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = pem.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(pem.substr(start, end - start));
  }
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
  EXPECT_EQ(lines.back(), "-----END " + label + "-----");
  std::string body;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(i + 2 == lines.size() ? !lines[i].empty() && lines[i].size() <= 64 : lines[i].size() == 64) << lines[i];
    body += lines[i];
  }
  EXPECT_TRUE(detail::base64_decode(body, detail::Base64Form::Padded).has_value());
}

TEST(Rsa, KeyPairIsPkcs1PemAndEncryptsToItself) {
  const auto& pair = pair_y();
  expect_pem(pair.private_pem, "RSA PRIVATE KEY");
  expect_pem(pair.public_pem, "RSA PUBLIC KEY");

  const Bytes message{1, 2, 3};
  const auto sealed = encrypt_with_public_key(pair.public_pem, message).value();
  // RSA ciphertext is as long as the modulus, so the generated modulus must be 256 bytes.
  EXPECT_EQ(sealed.size(), 256U);
  EXPECT_EQ(decrypt_with_private_key(pair.private_pem, sealed), message);
  EXPECT_EQ(decrypt_with_private_key(pair_other().private_pem, sealed).error(), CryptoError::DecryptionFailed);
  // 300 bytes is more than one RSA encryption with this key can carry.
  EXPECT_EQ(encrypt_with_public_key(pair.public_pem, Bytes(300, 1)).error(), CryptoError::EncryptionFailed);
}

TEST(Rsa, OnlyPkcs1PemOfTheRightKindIsAKey) {
  const auto& pair = pair_y();
  // A private key, or the right public key in SPKI form, is refused just like text that is not
  // PEM.
  for (const auto& bad : {std::string(), std::string("not pem"), pair.private_pem, spki_of(pair)}) {
    EXPECT_EQ(encrypt_with_public_key(bad, Bytes{1}).error(), CryptoError::InvalidKeyFormat) << bad;
  }
  for (const auto& bad : {std::string(), std::string("not pem"), pair.public_pem}) {
    EXPECT_EQ(decrypt_with_private_key(bad, Bytes(256, 1)).error(), CryptoError::InvalidKeyFormat) << bad;
  }
  EXPECT_EQ(checked_public_key("").error(), CryptoError::InvalidKeyFormat);
  // checked_public_key refuses only empty text and returns anything else unchanged, without
  // parsing it.
  EXPECT_EQ(checked_public_key("x"), "x");
}

TEST(KeyExchange, TextFormCarriesTheEncryptedSecretOnly) {
  auto exchange = initiate(pair_y().public_pem).value();
  ASSERT_TRUE(exchange.shared_secret.has_value());
  EXPECT_EQ(exchange.shared_secret->size(), 32U);
  // The text form carries the encrypted secret only, so the received copy starts with no plaintext
  // secret.
  auto received = KeyExchange::from_base64(exchange.to_base64()).value();
  EXPECT_EQ(received.encrypted_secret, exchange.encrypted_secret);
  EXPECT_FALSE(received.shared_secret.has_value());
  // decrypt_secret opens the secret with the matching pair and also keeps it in shared_secret, as
  // the next line checks.
  EXPECT_EQ(received.decrypt_secret(pair_y()), *exchange.shared_secret);
  EXPECT_EQ(received.shared_secret, exchange.shared_secret);
  EXPECT_EQ(KeyExchange::from_base64("AAA").error(), CryptoError::InvalidCiphertext);
  EXPECT_EQ(initiate("").error(), CryptoError::InvalidKeyFormat);
}

TEST(KeyStore, TwoStoresAgreeOnASecret) {
  KeyStore x;
  KeyStore y;
  // x needs y's public key stored under the name "y" before it can start an exchange with y.
  const auto y_pair = y.create_key_pair("y").value();
  EXPECT_EQ(y.get_key_pair("y").value(), y_pair);
  ASSERT_TRUE(x.store_peer_public_key("y", y_pair.public_pem).has_value());
  EXPECT_EQ(x.get_peer_public_key("y").value(), y_pair.public_pem);

  // x seals a fresh secret to y's key and keeps it under (x, y); y opens it with its own pair and
  // keeps it under (y, x).
  const auto exchange = x.initiate_exchange("x", "y").value();
  const auto accepted = y.accept_exchange("y", "x", exchange.encrypted_secret).value();

  const auto in_x = x.get_shared_secret("x", "y").value();
  const auto in_y = y.get_shared_secret("y", "x").value();
  ASSERT_TRUE(in_x.has_value());
  EXPECT_EQ(in_x->size(), 32U);
  EXPECT_EQ(in_x, in_y);
  EXPECT_EQ(accepted, *in_x);
  // Secrets are keyed by (own, peer) in that order, so the reversed pair finds nothing instead of
  // failing.
  EXPECT_EQ(x.get_shared_secret("y", "x").value(), std::nullopt);

  // A copy of the handle is the same store.
  KeyStore x_again = x;
  EXPECT_EQ(x_again.get_shared_secret("x", "y").value(), in_x);
}

TEST(KeyStore, ExchangeFailuresStoreNoSecret) {
  KeyStore store;
  // A peer with no stored key is reported as a key format error.
  EXPECT_EQ(store.initiate_exchange("a", "nobody").error(), CryptoError::InvalidKeyFormat);
  // Storing does not check the key, so empty and junk text are accepted here and refused only when
  // an exchange uses them.
  store.store_peer_public_key("empty", "").value();
  EXPECT_EQ(store.initiate_exchange("a", "empty").error(), CryptoError::InvalidKeyFormat);
  store.store_peer_public_key("junk", "not a pem").value();
  EXPECT_EQ(store.initiate_exchange("a", "junk").error(), CryptoError::InvalidKeyFormat);

  // accept_exchange needs a key pair under the own name, and none exists for "no pair".
  EXPECT_EQ(store.accept_exchange("no pair", "b", Bytes(256, 1)).error(), CryptoError::InvalidKeyFormat);
  const auto pair = store.create_key_pair("a").value();
  const auto to_other = encrypt_with_public_key(pair_other().public_pem, Bytes(32, 9)).value();
  EXPECT_EQ(store.accept_exchange("a", "b", to_other).error(), CryptoError::DecryptionFailed);
  // A secret that decrypts but is 16 bytes instead of 32 is refused as a key format error.
  const auto short_secret = encrypt_with_public_key(pair.public_pem, Bytes(16, 9)).value();
  EXPECT_EQ(store.accept_exchange("a", "b", short_secret).error(), CryptoError::InvalidKeyFormat);
  // None of the failed exchanges left a secret behind.
  EXPECT_EQ(store.get_shared_secret("a", "b").value(), std::nullopt);
  EXPECT_EQ(store.get_shared_secret("a", "junk").value(), std::nullopt);
}

TEST(KeyStore, PoisonedStoreRefusesEveryOperation) {
  KeyStore store;
  store.store_peer_public_key("p", pair_y().public_pem).value();
  // Poisoned after a peer key was stored, so even that existing entry must become unreadable.
  KeyStoreFaults::poison(store);
  // Every operation, reads included, must fail with this one error once the maps are poisoned.
  const auto refused = std::unexpected(CryptoError::KeyGenerationFailed);
  EXPECT_EQ(store.get_key_pair("a"), refused);
  EXPECT_EQ(store.get_peer_public_key("p"), refused);
  EXPECT_EQ(store.store_peer_public_key("p", "x"), refused);
  EXPECT_EQ(store.initiate_exchange("a", "p"), refused);
  EXPECT_EQ(store.accept_exchange("a", "p", Bytes(256, 1)), refused);
  EXPECT_EQ(store.store_exchange("a", "p", KeyExchange{}), refused);
  EXPECT_EQ(store.get_shared_secret("a", "p"), refused);
  EXPECT_EQ(store.create_key_pair("a"), refused);
}

}  // namespace
}  // namespace harborvale::crypto
