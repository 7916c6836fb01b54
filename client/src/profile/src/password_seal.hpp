#pragma once

// The form of the password and the node secret inside the profile file:
// Base64 of the bytes that the per-user data protection returns for the UTF-8 text.

#include <expected>
#include <string>
#include <string_view>

namespace harborvale::profile {

// The stored form, or the data protection's error text.
std::expected<std::string, std::string> seal_password(std::string_view password);

// The password behind a stored form. A text that is not Base64, does not
// unprotect for this user or does not give UTF-8 is taken as the password
// itself (files written by hand, or by another user).
std::string open_password(std::string_view stored);

}  // namespace harborvale::profile
