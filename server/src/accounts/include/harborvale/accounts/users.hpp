#pragma once

#include <string_view>

#include "harborvale/accounts/account_store.hpp"
#include "harborvale/accounts/app_state.hpp"
#include "harborvale/passwords/password_work.hpp"

namespace harborvale::accounts {

// Registers an account under the normalised address with the Argon2id hash of
// the password exactly as given, computed through `passwords`; stops early
// (storing nothing) while the hash is missing there.
AppResult<StoredUser> register_user(AppState& state, std::string_view email,
                                                        std::string_view password, passwords::PasswordWork& passwords);

}  // namespace harborvale::accounts
