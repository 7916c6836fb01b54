#pragma once

// Identifier newtypes over text: UserId, DeviceId, SessionId, MessageId.
//
// `create` refuses a blank text (empty or only Unicode White_Space) and keeps
// the text exactly as given, untrimmed. `unchecked` takes a text as received
// from the relay or from JSON, where blank identifiers are accepted. Equality
// and hashing are byte for byte, so " 7" and "7" differ.

#include "harborvale/protocol/error.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace harborvale::protocol {

namespace detail {
bool is_blank_text(std::string_view text) noexcept;
std::string debug_identifier(std::string_view type_name, std::string_view text);
}  // namespace detail

template <class Tag>
class Identifier {
 public:
  static constexpr std::string_view type_name = Tag::name;

  // The empty identifier, as a reader may produce; only `create` validates.
  Identifier() = default;

  static std::expected<Identifier, ProtocolError> create(std::string text) {
    if (detail::is_blank_text(text)) return std::unexpected(ProtocolError::invalid_identifier(type_name));
    return Identifier(std::move(text));
  }

  static Identifier unchecked(std::string text) noexcept { return Identifier(std::move(text)); }

  const std::string& as_str() const noexcept { return text_; }

  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend auto operator<=>(const Identifier&, const Identifier&) = default;

 private:
  explicit Identifier(std::string text) noexcept : text_(std::move(text)) {}

  std::string text_;
};

struct UserIdTag { static constexpr std::string_view name = "UserId"; };
struct DeviceIdTag { static constexpr std::string_view name = "DeviceId"; };
struct SessionIdTag { static constexpr std::string_view name = "SessionId"; };
struct MessageIdTag { static constexpr std::string_view name = "MessageId"; };

using UserId = Identifier<UserIdTag>;
using DeviceId = Identifier<DeviceIdTag>;
using SessionId = Identifier<SessionIdTag>;
using MessageId = Identifier<MessageIdTag>;

// DeviceId("12"): the type's name and the quoted text.
template <class Tag>
std::string debug_string(const Identifier<Tag>& id) {
  return detail::debug_identifier(Tag::name, id.as_str());
}

}  // namespace harborvale::protocol

template <class Tag>
struct std::hash<harborvale::protocol::Identifier<Tag>> {
  std::size_t operator()(const harborvale::protocol::Identifier<Tag>& id) const noexcept {
    return std::hash<std::string_view>{}(id.as_str());
  }
};
