/*
 * Converts a password or node secret to the form stored in the profile file and back. Sealing
 * protects the text's bytes for the current user and encodes the result as padded Base64. Opening
 * reverses both steps, and if any step fails it returns the stored text unchanged.
 */
#include "password_seal.hpp"

#include <harborvale/base/base64.hpp>
#include <harborvale/base/text.hpp>
#include <harborvale/platform/data_protection.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace harborvale::profile {

std::expected<std::string, std::string> seal_password(std::string_view password) {
  // Views the text's bytes as unsigned octets without copying; no terminator is needed because the
  // span carries the size.
  const auto sealed = platform::protect_for_current_user(
      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  if (!sealed) return std::unexpected(sealed.error());
  return base::base64_encode(*sealed, base::Base64Form::Padded);
}

std::string open_password(std::string_view stored) {
  const auto bytes = base::base64_decode(stored, base::Base64Form::Padded);
  // Each failed step below, whether Base64 decoding, unprotecting or the UTF-8 check, gives back
  // the stored text as it was.
  if (!bytes) return std::string(stored);
  const auto plain = platform::unprotect_for_current_user(*bytes);
  if (!plain) return std::string(stored);
  std::string text(plain->begin(), plain->end());
  if (!base::is_valid_utf8(text)) return std::string(stored);
  return text;
}

}  // namespace harborvale::profile
