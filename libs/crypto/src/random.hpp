#pragma once

#include <span>
#include <string>

#include "harborvale/crypto/bytes.hpp"

namespace harborvale::crypto::detail {

// Fills `out` from the operating system's cryptographic random source (through
// OpenSSL's per-thread generators). A failing random source has no error
// value: it is an internal fault of the calling thread.
void fill_random(std::span<std::uint8_t> out);

Bytes random_bytes(std::size_t count);

// OpenSSL's queued error texts, for internal-fault messages.
std::string openssl_errors();

}  // namespace harborvale::crypto::detail
