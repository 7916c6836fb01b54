/*
 * Wraps the crypto library's password hashing and checking as the two NodePasswords callbacks,
 * turning each library error into its formatted text.
 */
#include "harborvale/server_api/node_passwords.hpp"

#include <fmt/format.h>

#include "harborvale/crypto/password.hpp"

namespace harborvale::server_api {

NodePasswords argon2_node_passwords() {
  return NodePasswords{
      [](std::string_view password) -> std::expected<std::string, std::string> {
        auto hash = crypto::hash_password(password);
        if (!hash) return std::unexpected(fmt::format("{}", hash.error()));
        return std::move(*hash);
      },
      [](std::string_view password, std::string_view phc) -> std::expected<bool, std::string> {
        auto matches = crypto::verify_password(password, phc);
        // Only a check that could not run becomes an error; the library's boolean passes through
        // unchanged.
        if (!matches) return std::unexpected(fmt::format("{}", matches.error()));
        return *matches;
      }};
}

}  // namespace harborvale::server_api
