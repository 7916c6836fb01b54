/*
 * Keeps, for each KeyStore, four maps behind one guard: the device's own RSA key pairs, the peers'
 * public PEM texts, key exchanges, and the shared secrets those exchanges yield. Entries are keyed
 * by an ID, or by an ID pair joined with an arrow that marks the record's kind. Any method that
 * touches the maps returns kPoisoned when the guard cannot be taken. initiate_exchange needs the
 * peer's key from store_peer_public_key first, and accept_exchange needs the device's pair from
 * create_key_pair first. Both leave the secret where get_shared_secret(device, peer) finds it.
 */
#include "keystore/shared.hpp"

namespace harborvale::crypto {
namespace {

// Pair keys are the two IDs as given, joined by an arrow (UTF-8 below).
std::string pair_key(std::string_view a, std::string_view arrow, std::string_view b) {
  // Order matters: pair_key("d1", kShared, "p1") gives "d1↔p1", which is a different key from
  // "p1↔d1". Readers must name the device first and the peer second, as the writers did.
  std::string key;
  key.reserve(a.size() + arrow.size() + b.size());
  key.append(a).append(arrow).append(b);
  return key;
}
// Each arrow is a single code point of three UTF-8 bytes. An exchange the device started and one
// it accepted from the same peer therefore sit under different keys in the exchanges map.
constexpr std::string_view kShared = "\u2194";     // ↔ the secret of A with B
constexpr std::string_view kInitiated = "\u2192";  // → the exchange A started towards B
constexpr std::string_view kAccepted = "\u2190";   // ← the exchange A accepted from B

// Returns a copy of the mapped value, or nullopt when the key is absent. The result stays valid
// after the caller's guard is released, because nothing refers back into the map.
template <typename Map>
auto find_copy(const Map& map, std::string_view key) -> std::optional<typename Map::mapped_type> {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Failure to take the guard is reported with this existing error value rather than with a code of
// its own.
constexpr auto kPoisoned = CryptoError::KeyGenerationFailed;

}  // namespace

KeyStore::KeyStore() : shared_(std::make_shared<Shared>()) {}

std::expected<KeyPair, CryptoError> KeyStore::create_key_pair(std::string_view device_id) {
  // The RSA key is generated before the guard is taken, so generation runs outside it. The new
  // pair then replaces any earlier pair stored for this device.
  auto pair = generate_key_pair();
  if (!pair) return pair;
  auto maps = shared_->maps.lock();
  if (!maps) return std::unexpected(kPoisoned);
  (*maps)->key_pairs.insert_or_assign(std::string(device_id), *pair);
  return pair;
}

std::expected<std::optional<KeyPair>, CryptoError> KeyStore::get_key_pair(std::string_view device_id) const {
  auto maps = shared_->maps.lock();
  if (!maps) return std::unexpected(kPoisoned);
  return find_copy((*maps)->key_pairs, device_id);
}

std::expected<void, CryptoError> KeyStore::store_peer_public_key(std::string_view peer_id,
                                                                 std::string_view public_pem) {
  auto maps = shared_->maps.lock();
  if (!maps) return std::unexpected(kPoisoned);
  (*maps)->peer_public_keys.insert_or_assign(std::string(peer_id), std::string(public_pem));
  return {};
}

std::expected<std::optional<std::string>, CryptoError> KeyStore::get_peer_public_key(std::string_view peer_id) const {
  auto maps = shared_->maps.lock();
  if (!maps) return std::unexpected(kPoisoned);
  return find_copy((*maps)->peer_public_keys, peer_id);
}

std::expected<KeyExchange, CryptoError> KeyStore::initiate_exchange(std::string_view device_id,
                                                                    std::string_view peer_id) {
  auto maps = shared_->maps.lock();
  if (!maps) return std::unexpected(kPoisoned);
  // Without a stored public key for the peer there is nothing to encrypt the secret to, and this
  // is reported as InvalidKeyFormat.
  const auto peer_key = find_copy((*maps)->peer_public_keys, peer_id);
  if (!peer_key) return std::unexpected(CryptoError::InvalidKeyFormat);
  auto exchange = initiate(*peer_key);
  if (!exchange) return exchange;
  // initiate fills shared_secret itself. The size check keeps the rule that every secret written
  // to shared_secrets has exactly kSharedSecretSize bytes.
  if (!exchange->shared_secret || exchange->shared_secret->size() != kSharedSecretSize) {
    return std::unexpected(CryptoError::InvalidKeyFormat);
  }
  (*maps)->shared_secrets.insert_or_assign(pair_key(device_id, kShared, peer_id), *exchange->shared_secret);
  (*maps)->exchanges.insert_or_assign(pair_key(device_id, kInitiated, peer_id), *exchange);
  return exchange;
}

std::expected<Bytes, CryptoError> KeyStore::accept_exchange(std::string_view device_id, std::string_view peer_id,
                                                            ByteView encrypted_secret) {
  auto maps = shared_->maps.lock();
  if (!maps) return std::unexpected(kPoisoned);
  const auto it = (*maps)->key_pairs.find(device_id);
  if (it == (*maps)->key_pairs.end()) return std::unexpected(CryptoError::InvalidKeyFormat);
  // The ciphertext is copied into a fresh exchange. decrypt_secret decrypts it with the device's
  // private PEM and, on success, also records the plaintext in that exchange's shared_secret.
  KeyExchange exchange{Bytes(encrypted_secret.begin(), encrypted_secret.end()), std::nullopt};
  auto secret = exchange.decrypt_secret(it->second);
  if (!secret) return secret;
  (*maps)->exchanges.insert_or_assign(pair_key(device_id, kAccepted, peer_id), std::move(exchange));
  if (secret->size() != kSharedSecretSize) return std::unexpected(CryptoError::InvalidKeyFormat);
  (*maps)->shared_secrets.insert_or_assign(pair_key(device_id, kShared, peer_id), *secret);
  return secret;
}

std::expected<void, CryptoError> KeyStore::store_exchange(std::string_view a, std::string_view b,
                                                          const KeyExchange& exchange) {
  auto maps = shared_->maps.lock();
  if (!maps) return std::unexpected(kPoisoned);
  (*maps)->exchanges.insert_or_assign(pair_key(a, kShared, b), exchange);
  return {};
}

std::expected<std::optional<Bytes>, CryptoError> KeyStore::get_shared_secret(std::string_view a,
                                                                             std::string_view b) const {
  // Finds only secrets that initiate_exchange or accept_exchange wrote for the same (a, b) order.
  // nullopt means no secret is stored; an error means the guard could not be taken.
  auto maps = shared_->maps.lock();
  if (!maps) return std::unexpected(kPoisoned);
  return find_copy((*maps)->shared_secrets, pair_key(a, kShared, b));
}

}  // namespace harborvale::crypto
