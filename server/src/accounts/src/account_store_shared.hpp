#pragma once

// The state behind an AccountStore handle (private to the library and its tests).

#include <map>
#include <unordered_map>

#include "harborvale/accounts/account_store.hpp"
#include "harborvale/base/guarded.hpp"

namespace harborvale::accounts {

struct AccountStore::Tables {
  std::unordered_map<std::uint64_t, StoredUser> users;
  // Ordered: addresses come from outside, and an ordered map gives them no hash to collide on.
  std::map<std::string, std::uint64_t, std::less<>> user_ids_by_email;
  std::unordered_map<std::uint64_t, StoredDevice> devices;
  std::unordered_map<std::uint64_t, StoredSession> sessions;
  std::uint64_t next_user_id = 0;  // the last ID handed out
  std::uint64_t next_device_id = 0;
  std::uint64_t next_session_id = 0;
};

struct AccountStore::Shared {
  base::Guarded<Tables> tables;
};

}  // namespace harborvale::accounts
