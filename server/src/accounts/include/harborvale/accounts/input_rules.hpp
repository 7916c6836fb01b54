#pragma once

// The account layer's checks of texts that arrive in requests. "Blank" means
// empty or made only of Unicode White_Space.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harborvale/accounts/app_error.hpp"
#include "harborvale/passwords/password_work.hpp"

namespace harborvale::accounts {

// The longest e-mail address (trimmed) that an account may have, as RFC 5321
// allows for a path; every account's address is kept in memory.
inline constexpr std::size_t kMaxEmailBytes = 254;
using passwords::kMaxPasswordBytes;

// Trimmed and lower-cased (full Unicode lower-casing). InvalidInput "email"
// when blank, "email too long" beyond kMaxEmailBytes (checked before any
// lower-casing), "email must contain '@'" when there is no "@".
AppResult<std::string> normalize_email(std::string_view email);

// InvalidInput carrying `field` when `text` is blank; the text itself is not changed.
AppResult<void> require_non_blank(std::string_view text, std::string_view field);

// An account password: InvalidInput "password" when blank, "password too
// long" beyond kMaxPasswordBytes.
AppResult<void> check_account_password(std::string_view password);

// The trimmed text as an unsigned 64-bit decimal: an optional "+", then
// digits only. Anything else is InvalidInput carrying `field`.
AppResult<std::uint64_t> parse_id(std::string_view text, std::string_view field);

}  // namespace harborvale::accounts
