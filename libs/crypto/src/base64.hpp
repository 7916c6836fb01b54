#pragma once

// The library speaks Base64 in the shared strict forms: padded standard
// (encrypted data), unpadded standard (PHC salt and hash) and unpadded
// URL-safe (tokens).

#include "harborvale/base/base64.hpp"
#include "harborvale/crypto/bytes.hpp"

namespace harborvale::crypto::detail {

using base::Base64Form;
using base::base64_decode;
using base::base64_encode;

}  // namespace harborvale::crypto::detail
