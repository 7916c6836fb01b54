#pragma once

// The PHC string format, read field by field:
//   $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*][$<salt>[$<hash>]]
// Written by hand because verification must tell "not a PHC string" (an
// error) from "a PHC string this program cannot verify" (false), which no
// library draws where we need it.

#include <optional>
#include <string_view>
#include <vector>

#include "harborvale/crypto/bytes.hpp"

namespace harborvale::crypto::detail {

struct PhcParam {
  std::string_view name;
  std::string_view value;
};

struct PhcString {
  std::string_view algorithm;
  std::optional<std::string_view> version;  // decimal digits
  std::vector<PhcParam> params;             // names unique, in text order
  std::optional<std::string_view> salt;     // still encoded: its meaning is the algorithm's
  std::optional<Bytes> hash;
};

std::optional<PhcString> parse_phc(std::string_view text);

}  // namespace harborvale::crypto::detail
