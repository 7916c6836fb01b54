/*
 * Builds an AppState, either around a fresh default AccountStore or around a store the caller
 * passes in, with the key store, state store, logger and monitor all default-constructed and the
 * clock set to SystemClock.
 */
#include "harborvale/accounts/app_state.hpp"

namespace harborvale::accounts {

AppState AppState::new_state() { return from_store(AccountStore()); }

AppState AppState::from_store(AccountStore store) {
  crypto::KeyStore key_store;
  StateStore state_store;
  logging::Logger logger;
  logging::Monitor monitor;
  return AppState{std::move(store), std::move(key_store), std::move(state_store), std::move(logger),
                  std::move(monitor), SystemClock{}};
}

}  // namespace harborvale::accounts
