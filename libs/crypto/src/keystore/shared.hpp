#pragma once

// The state behind a KeyStore handle (private to the library and its tests).

#include <map>
#include <string>

#include "harborvale/base/guarded.hpp"
#include "harborvale/crypto/keystore.hpp"

namespace harborvale::crypto {

// Ordered maps: lookups by exact key, and no hash for a caller's key texts to collide on.
struct KeyStore::Maps {
  std::map<std::string, KeyPair, std::less<>> key_pairs;
  std::map<std::string, std::string, std::less<>> peer_public_keys;
  std::map<std::string, KeyExchange, std::less<>> exchanges;
  std::map<std::string, Bytes, std::less<>> shared_secrets;
};

struct KeyStore::Shared {
  base::Guarded<Maps> maps;
};

}  // namespace harborvale::crypto
