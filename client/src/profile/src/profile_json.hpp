#pragma once

// The profile file's JSON text: written pretty with the keys in declaration
// order, read by key.

#include <harborvale/profile/profile.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::profile {

// The file text for `profile`, with `stored_password` and `stored_secret`
// (already sealed) in place of the plain password and node secret; the key
// "node_secret" comes last and only when there is one. The writer replaces
// bytes that are not UTF-8, so every record has a text.
std::string profile_text(const LocalNodeProfile& profile, const std::optional<std::string>& stored_password,
                         const std::optional<std::string>& stored_secret);

// The record from a file text; its password and node secret are the stored
// forms, not yet opened. The error is the JSON reader's description.
std::expected<LocalNodeProfile, std::string> parse_profile(std::string_view text);

}  // namespace harborvale::profile
