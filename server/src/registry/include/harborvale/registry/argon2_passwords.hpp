#pragma once

#include "harborvale/registry/node_database.hpp"

namespace harborvale::registry {

// Node passwords as Argon2id PHC texts; errors carry the crypto library's text.
NodePasswords argon2_node_passwords();

}  // namespace harborvale::registry
