#pragma once

// Everything the account layer works on, created once with the HTTP half and
// owned by the HTTP thread.

#include <chrono>

#include "harborvale/accounts/account_store.hpp"
#include "harborvale/accounts/app_error.hpp"
#include "harborvale/accounts/input_rules.hpp"
#include "harborvale/accounts/state_store.hpp"
#include "harborvale/crypto/keystore.hpp"
#include "harborvale/logging/logger.hpp"
#include "harborvale/logging/monitor.hpp"

namespace harborvale::accounts {

// Wall-clock time; every time the account layer stores comes from here.
struct SystemClock {
  Time now() const { return std::chrono::system_clock::now(); }
};

struct AppState {
  AccountStore store;
  crypto::KeyStore key_store;
  StateStore state_store;
  logging::Logger logger;  // capacity 256
  logging::Monitor monitor;
  SystemClock clock;

  // A new empty account store, then from_store.
  static AppState new_state();
  // Bundles `store` with a new key store, state store, logger and monitor, made in that order.
  static AppState from_store(AccountStore store);
};

}  // namespace harborvale::accounts
