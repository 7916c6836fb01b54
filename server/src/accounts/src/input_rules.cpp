/*
 * Shape rules for account input: emails are trimmed, length-limited, fully lower-cased with ICU
 * and must contain '@'; passwords must be non-blank and within a byte limit; ids are trimmed
 * decimal numbers. Every rule failure returns AppError::InvalidInput naming the field or the
 * problem, while an ICU failure goes to base::internal_fault instead.
 */
#include "harborvale/accounts/input_rules.hpp"

#include <unicode/ucasemap.h>

#include <climits>
#include <memory>

#include "harborvale/base/fault.hpp"
#include "harborvale/base/text.hpp"

namespace harborvale::accounts {
namespace {

// Full lower-casing (one character may become several, and a final sigma
// takes its final form), which needs ICU's case mapping rather than a
// character-by-character table.
std::string to_lower(std::string_view text) {
  if (text.empty()) return {};
  // Keeps three times the length, the size of the output buffer, within the int32_t that ICU takes
  // for lengths.
  if (text.size() > static_cast<std::size_t>(INT32_MAX) / 3) base::internal_fault("text too long to lower-case");
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                                 &ucasemap_close);
  if (U_FAILURE(status)) base::internal_fault(std::string("ICU case map unavailable: ") + u_errorName(status));
  // Lower-casing at most triples a UTF-8 text (U+0130 takes 2 bytes and becomes 3).
  std::string out(text.size() * 3 + 1, '\0');
  const int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                              static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) base::internal_fault(std::string("ICU lower-casing failed: ") + u_errorName(status));
  // ICU reports the bytes actually written, and the buffer is cut back to exactly that length.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

AppResult<std::string> normalize_email(std::string_view email) {
  const std::string_view trimmed = base::trim(email);
  // The byte limit applies to the trimmed input before lower-casing.
  if (trimmed.size() > kMaxEmailBytes) return std::unexpected(AppError::invalid_input("email too long"));
  std::string lowered = to_lower(trimmed);
  // Blankness is checked after lower-casing, so an input of only spaces is rejected here as
  // "email".
  if (base::is_blank(lowered)) return std::unexpected(AppError::invalid_input("email"));
  if (lowered.find('@') == std::string::npos) return std::unexpected(AppError::invalid_input("email must contain '@'"));
  return lowered;
}

AppResult<void> require_non_blank(std::string_view text, std::string_view field) {
  if (base::is_blank(text)) return std::unexpected(AppError::invalid_input(field));
  return {};
}

AppResult<void> check_account_password(std::string_view password) {
  if (auto checked = require_non_blank(password, "password"); !checked) return checked;
  if (password.size() > kMaxPasswordBytes) return std::unexpected(AppError::invalid_input("password too long"));
  return {};
}

AppResult<std::uint64_t> parse_id(std::string_view text, std::string_view field) {
  // Surrounding whitespace is trimmed before parsing; text that parse_u64 rejects becomes
  // InvalidInput carrying the field name.
  const auto id = base::parse_u64(base::trim(text));
  if (!id) return std::unexpected(AppError::invalid_input(field));
  return *id;
}

}  // namespace harborvale::accounts
