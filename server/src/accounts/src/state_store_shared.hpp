#pragma once

// The state behind a StateStore handle (private to the library and its tests).

#include <map>
#include <unordered_map>

#include "harborvale/accounts/state_store.hpp"
#include "harborvale/base/guarded.hpp"

namespace harborvale::accounts {

struct StateStore::Records {
  std::optional<AuthenticationSnapshot> authentication;
  std::unordered_map<std::uint64_t, SessionSnapshot> sessions;
  // Ordered: key texts come from outside, and an ordered map gives them no hash to collide on.
  std::map<std::string, DeviceConnectionSnapshot, std::less<>> device_connections;
  std::map<std::string, KeyMaterialSnapshot, std::less<>> key_material;
};

struct StateStore::Shared {
  base::Guarded<Records> records;
};

}  // namespace harborvale::accounts
