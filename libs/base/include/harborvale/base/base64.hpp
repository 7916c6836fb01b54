#pragma once

// Base64 in three forms: padded standard, unpadded standard and unpadded
// URL-safe. Decoding is strict in every form: only canonical text decodes, so
// one byte string has exactly one accepted text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harborvale::base {

enum class Base64Form : std::uint8_t {
  Padded,    // standard alphabet, "=" padding required
  Unpadded,  // standard alphabet, no padding
  Url,       // "-" and "_" for "+" and "/", no padding
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Form form);

}  // namespace harborvale::base
