/*
 * Out-of-line helpers for Identifier: the blank test that create uses, and the Type("text") debug
 * form.
 */
#include "harborvale/protocol/ids.hpp"

#include "harborvale/base/debug_quote.hpp"
#include "harborvale/base/text.hpp"

namespace harborvale::protocol::detail {

bool is_blank_text(std::string_view text) noexcept { return base::is_blank(text); }

// For example, the type "DeviceId" with the text 12 gives DeviceId("12").
std::string debug_identifier(std::string_view type_name, std::string_view text) {
  std::string out(type_name);
  out.push_back('(');
  base::append_debug_quoted(out, text);
  out.push_back(')');
  return out;
}

}  // namespace harborvale::protocol::detail
