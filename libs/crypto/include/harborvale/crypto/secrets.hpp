#pragma once

// Random secrets that travel in URLs and JSON, and the digest under which a
// server keeps them. A secret of 256 random bits needs no slow hash: SHA-256
// is enough to make a stored digest useless for logging in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/crypto/bytes.hpp"

namespace harborvale::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The bytes of a node secret; its text is their unpadded URL-safe Base64.
inline constexpr std::size_t kNodeSecretBytes = 32;

Sha256Digest sha256(ByteView data);

// Compares in time that does not depend on where the digests differ.
bool digests_equal(const Sha256Digest& a, const Sha256Digest& b) noexcept;

// `bytes` random bytes from the operating system's source as unpadded
// URL-safe Base64: safe in a query string and in JSON without escaping.
std::string random_url_token(std::size_t bytes);

// A new node secret in its text form.
std::string new_node_secret();

// The digest of a node secret's bytes; nullopt unless `text` is the canonical
// unpadded URL-safe Base64 of exactly kNodeSecretBytes bytes.
std::optional<Sha256Digest> node_secret_digest(std::string_view text);

}  // namespace harborvale::crypto
