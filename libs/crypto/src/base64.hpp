#pragma once

// Base64 in the three forms the library speaks: padded standard (encrypted
// data), unpadded standard (PHC salt and hash) and unpadded URL-safe (tokens).
// Decoding is strict in every form: only canonical text decodes, so one byte
// string has exactly one accepted text.

#include <optional>
#include <string>
#include <string_view>

#include "harborvale/crypto/bytes.hpp"

namespace harborvale::crypto::detail {

enum class Base64Form : std::uint8_t {
  Padded,    // standard alphabet, "=" padding required
  Unpadded,  // standard alphabet, no padding
  Url,       // "-" and "_" for "+" and "/", no padding
};

std::string base64_encode(ByteView bytes, Base64Form form);
std::optional<Bytes> base64_decode(std::string_view text, Base64Form form);

}  // namespace harborvale::crypto::detail
