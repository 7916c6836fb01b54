/*
 * Renders a ControlResponse as the one-line debug form the command line prints. It visits the held
 * alternative and builds the text in one string. Identifiers go through their own debug_string,
 * which gives Type("text"); every other text is quoted by base::append_debug_quoted.
 */
#include "harborvale/base/debug_quote.hpp"
#include "harborvale/protocol/messages.hpp"

#include <variant>

namespace harborvale::protocol {
std::string debug_string(const ControlResponse& response) {
  std::string out;
  std::visit(
      [&out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // Each branch picks its alternative at compile time. An alternative added to
        // ControlResponse without its own branch falls into the last branch, where the
        // static_assert stops the build.
        if constexpr (std::is_same_v<T, response::Ok>) {
          out += "Ok";
        } else if constexpr (std::is_same_v<T, response::Authenticated>) {
          out += "Authenticated { user_id: ";
          out += debug_string(r.user_id);
          out += ", access_token: ";
          base::append_debug_quoted(out, r.access_token);
          out += ", refresh_token: ";
          base::append_debug_quoted(out, r.refresh_token);
          out += " }";
        } else if constexpr (std::is_same_v<T, response::DeviceRegistered>) {
          out += "DeviceRegistered { device_id: ";
          out += debug_string(r.device_id);
          out += " }";
        } else if constexpr (std::is_same_v<T, response::SessionOpened>) {
          out += "SessionOpened { session_id: ";
          out += debug_string(r.session_id);
          out += " }";
        } else if constexpr (std::is_same_v<T, response::ClipboardText>) {
          // An absent text prints as None, and a present one prints as Some("..."), even when it
          // is empty.
          if (r.text) {
            out += "ClipboardText { text: Some(";
            base::append_debug_quoted(out, *r.text);
            out += ") }";
          } else {
            out += "ClipboardText { text: None }";
          }
        } else {
          static_assert(std::is_same_v<T, response::Error>);
          out += "Error { code: ";
          base::append_debug_quoted(out, r.code);
          out += ", message: ";
          base::append_debug_quoted(out, r.message);
          out += " }";
        }
      },
      response);
  return out;
}

}  // namespace harborvale::protocol
