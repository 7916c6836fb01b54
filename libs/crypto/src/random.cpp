/*
 * Draws random bytes through OpenSSL and turns a failure into an internal fault rather than an
 * error value. openssl_errors supplies the text for that fault.
 */
#include "random.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "harborvale/base/fault.hpp"

namespace harborvale::crypto::detail {

void fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so larger spans are filled in chunks of at most INT_MAX
    // bytes.
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      base::internal_fault("operating system random source failed: " + openssl_errors());
    }
    out = out.subspan(chunk);
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  fill_random(out);
  return out;
}

std::string openssl_errors() {
  std::string text;
  // Drains the thread's error queue, oldest entry first, joining the texts with semicolons.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("no OpenSSL error queued") : text;
}

}  // namespace harborvale::crypto::detail
