/*
 * Gives ProtocolError two text forms. to_string gives the message form, e.g. "invalid payload:
 * memory". debug_string gives the kind name with the quoted payload, e.g.
 * InvalidPayload("memory").
 */
#include "harborvale/protocol/error.hpp"

#include "harborvale/base/debug_quote.hpp"

namespace harborvale::protocol {
namespace {

std::string_view kind_name(ProtocolError::Kind kind) noexcept {
  switch (kind) {
    case ProtocolError::Kind::InvalidIdentifier: return "InvalidIdentifier";
    case ProtocolError::Kind::InvalidPayload: return "InvalidPayload";
    case ProtocolError::Kind::UnsupportedPlatform: return "UnsupportedPlatform";
  }
  // Reached only for a kind outside the three enumerators, and the name is then empty.
  return "";
}

}  // namespace

std::string ProtocolError::to_string() const {
  switch (kind_) {
    case Kind::InvalidIdentifier: return fmt::format("invalid identifier: {}", payload_);
    case Kind::InvalidPayload: return fmt::format("invalid payload: {}", payload_);
    case Kind::UnsupportedPlatform: return fmt::format("unsupported platform: {}", payload_);
  }
  // An unlisted kind gives an empty text here as well.
  return {};
}

std::string debug_string(const ProtocolError& error) {
  std::string out(kind_name(error.kind()));
  out.push_back('(');
  base::append_debug_quoted(out, error.payload());
  out.push_back(')');
  return out;
}

}  // namespace harborvale::protocol
