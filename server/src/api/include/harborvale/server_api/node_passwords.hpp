#pragma once

// How the node routes hash and check node passwords. Behind a seam so that
// tests run the routes' rules without an Argon2 run per request.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace harborvale::server_api {

// Errors carry the hasher's display text.
struct NodePasswords {
  std::function<std::expected<std::string, std::string>(std::string_view password)> hash;
  std::function<std::expected<bool, std::string>(std::string_view password, std::string_view phc)> verify;
};

// Node passwords as Argon2id PHC texts; errors carry the crypto library's text.
NodePasswords argon2_node_passwords();

}  // namespace harborvale::server_api
