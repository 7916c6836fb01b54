#include "password_seal.hpp"

#include <harborvale/base/text.hpp>
#include <harborvale/platform/data_protection.hpp>

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace harborvale::profile {
namespace {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard alphabet with padding, nothing else: OpenSSL's block decoder alone
// would also take white space and report padding as zero bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!is_base64_char(text[i])) return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

std::expected<std::string, std::string> seal_password(std::string_view password) {
  const auto sealed = platform::protect_for_current_user(
      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  if (!sealed) return std::unexpected(sealed.error());
  return base64_encode(*sealed);
}

std::string open_password(std::string_view stored) {
  const auto bytes = base64_decode(stored);
  if (!bytes) return std::string(stored);
  const auto plain = platform::unprotect_for_current_user(*bytes);
  if (!plain) return std::string(stored);
  std::string text(plain->begin(), plain->end());
  if (!base::is_valid_utf8(text)) return std::string(stored);
  return text;
}

}  // namespace harborvale::profile
