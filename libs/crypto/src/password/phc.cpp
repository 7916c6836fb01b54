/*
 * Parses a PHC string by splitting the text after its leading $ into fields and consuming them in
 * order. The order is the identifier, then an optional v= field, an optional parameter field
 * recognised by containing =, an optional salt and an optional base64 hash. Any field left over,
 * or any field breaking the character rules, makes the whole text unparseable. The views in the
 * result point into the caller's text and stay valid only as long as it does.
 */
#include "password/phc.hpp"

#include <algorithm>

#include "base64.hpp"

namespace harborvale::crypto::detail {
namespace {

bool is_symbol_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}

// Identifiers and parameter names: 1 to 32 of [a-z0-9-].
bool is_symbol(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::ranges::all_of(s, is_symbol_char);
}

bool is_value(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_value_char); }

bool is_decimal(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Always yields at least one part, with an empty part wherever two separators meet. For example,
// split("a,,b", ',') gives {"a", "", "b"} and split("", ',') gives {""}.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::vector<PhcParam>> parse_params(std::string_view field) {
  std::vector<PhcParam> params;
  for (const auto item : split(field, ',')) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const PhcParam param{item.substr(0, eq), item.substr(eq + 1)};
    if (!is_symbol(param.name) || !is_value(param.value)) return std::nullopt;
    // A repeated name, as in m=1,m=2, is refused, so later readers never meet the same name twice.
    if (std::ranges::any_of(params, [&](const PhcParam& p) { return p.name == param.name; })) return std::nullopt;
    params.push_back(param);
  }
  return params;
}

}  // namespace

std::optional<PhcString> parse_phc(std::string_view text) {
  if (!text.starts_with('$')) return std::nullopt;
  // split returns at least one field, so fields[0] exists even for the text "$". In that case the
  // field is empty and fails is_symbol.
  const auto fields = split(text.substr(1), '$');
  std::size_t i = 0;

  PhcString phc;
  phc.algorithm = fields[i++];
  if (!is_symbol(phc.algorithm)) return std::nullopt;

  if (i < fields.size() && fields[i].starts_with("v=")) {
    const auto version = fields[i++].substr(2);
    if (!is_decimal(version)) return std::nullopt;
    phc.version = version;
  }
  // A salt can never contain =, so a field holding = at this position can only be the parameter
  // field.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    auto params = parse_params(fields[i++]);
    if (!params) return std::nullopt;
    phc.params = std::move(*params);
  }
  if (i < fields.size()) {
    if (!is_value(fields[i])) return std::nullopt;
    phc.salt = fields[i++];
  }
  if (i < fields.size()) {
    if (fields[i].empty()) return std::nullopt;
    phc.hash = base64_decode(fields[i++], Base64Form::Unpadded);
    if (!phc.hash) return std::nullopt;
  }
  // For example, $argon2id$v=19$m=8$AAAA$AAAA$AAAA leaves one field unconsumed and is refused.
  if (i != fields.size()) return std::nullopt;
  return phc;
}

}  // namespace harborvale::crypto::detail
