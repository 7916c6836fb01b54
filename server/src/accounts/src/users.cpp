/*
 * Registers an account. The address is normalized and the password checked before the store is
 * searched for a duplicate. Hashing, the log entry and the insert come only after all three pass,
 * so a refused or unfinished call stores and logs nothing.
 */
#include "harborvale/accounts/users.hpp"

#include "harborvale/logging/monitor.hpp"

namespace harborvale::accounts {

AppResult<StoredUser> register_user(AppState& state, std::string_view email,
                                                        std::string_view password, passwords::PasswordWork& passwords) {
  auto normalized = normalize_email(email);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  if (auto checked = check_account_password(password); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto existing = state.store.find_user_by_email(*normalized);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::unexpected(AppError::Kind::UserAlreadyExists);

  // An outer failure maps to StorageUnavailable, and an empty hash maps to an invalid-input error.
  auto hash = passwords.hash(password);
  if (!hash) return std::unexpected(AppError::Kind::StorageUnavailable);
  if (!*hash) return std::unexpected(AppError::invalid_input("password hashing failed"));
  logging::record_event(state.logger, state.monitor, logging::LogLevel::Info, "auth", "registered user");
  return state.store.create_user(*normalized, **hash, state.clock.now());
}

}  // namespace harborvale::accounts
