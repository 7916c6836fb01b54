#pragma once

// The account layer's checks of texts that arrive in requests. "Blank" means
// empty or made only of Unicode White_Space.

#include <cstdint>
#include <string>
#include <string_view>

#include "harborvale/accounts/app_error.hpp"

namespace harborvale::accounts {

// Trimmed and lower-cased (full Unicode lower-casing). InvalidInput "email"
// when blank, "email must contain '@'" when there is no "@".
AppResult<std::string> normalize_email(std::string_view email);

// InvalidInput carrying `field` when `text` is blank; the text itself is not changed.
AppResult<void> require_non_blank(std::string_view text, std::string_view field);

// The trimmed text as an unsigned 64-bit decimal: an optional "+", then
// digits only. Anything else is InvalidInput carrying `field`.
AppResult<std::uint64_t> parse_id(std::string_view text, std::string_view field);

}  // namespace harborvale::accounts
