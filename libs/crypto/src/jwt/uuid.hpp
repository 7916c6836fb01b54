#pragma once

#include <string>

namespace harborvale::crypto::detail {

// A random (version 4) UUID in hyphenated lower-case form, 36 characters.
std::string new_uuid_v4();

}  // namespace harborvale::crypto::detail
