/*
 * Column helpers shared by the registry's connections. Unsigned IDs and times are stored bit for
 * bit in SQLite's signed integers. The file also holds the bound-secret lookup text and reads a
 * stored SHA-256 digest into a fixed-size array.
 */
#pragma once

// Column conversions shared by the registry's connections.

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <string>
#include <string_view>

#include "harborvale/crypto/secrets.hpp"

namespace harborvale::nodes::detail {

// u64 values live in signed columns with the same bits.
inline std::int64_t to_column(std::uint64_t value) { return std::bit_cast<std::int64_t>(value); }
// For example, remote ID 2^64-1 is stored as -1 and read back as 2^64-1, so the full u64 range
// survives.
inline std::uint64_t from_column(std::int64_t value) { return std::bit_cast<std::uint64_t>(value); }

inline constexpr std::string_view kSecretLookup = "SELECT node_secret_hash FROM nodes WHERE remote_id = ?1";

inline std::expected<crypto::Sha256Digest, std::string> digest_column(sqlite3_stmt* statement, int index) {
  const int type = sqlite3_column_type(statement, index);
  crypto::Sha256Digest digest{};
  // A NULL, text or wrongly sized value is an error, never a truncated or zero-padded digest.
  if (type != SQLITE_BLOB || static_cast<std::size_t>(sqlite3_column_bytes(statement, index)) != digest.size()) {
    return std::unexpected(fmt::format("invalid node secret digest at index {}, name {}", index,
                                       sqlite3_column_name(statement, index)));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
  std::copy(bytes, bytes + digest.size(), digest.begin());
  return digest;
}

}  // namespace harborvale::nodes::detail
