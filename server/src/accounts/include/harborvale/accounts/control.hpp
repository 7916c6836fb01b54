#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "harborvale/accounts/app_state.hpp"
#include "harborvale/crypto/jwt.hpp"
#include "harborvale/passwords/password_work.hpp"
#include "harborvale/protocol/messages.hpp"

namespace harborvale::accounts {

// Answers one control request for the acting user `owner_user_id`; tokens are
// issued and checked under `keys`, and a Login's password is checked through
// `passwords` (nothing is changed while that outcome is missing). Clipboard
// and input requests belong to the relay and get a fixed refusal answer.
AppResult<protocol::ControlResponse> handle_control_request(AppState& state,
                                                                      const crypto::JwtKeys& keys,
                                                                      std::uint64_t owner_user_id,
                                                                      protocol::ControlRequest request,
                                                                      passwords::PasswordWork& passwords);

// The credential rule of the control route. RegisterDevice, OpenSession,
// CloseSession and Heartbeat need "Bearer <access token>" whose subject is
// `owner_user_id`; CloseSession must name a session and Heartbeat a device
// of that user. Every failure is Unauthorized. An id text that is not a
// number is left for handle_control_request to refuse. Login, RefreshToken
// and the refused requests need nothing.
AppResult<void> authorize_control_request(AppState& state, const crypto::JwtKeys& keys,
                                                    std::uint64_t owner_user_id,
                                                    const protocol::ControlRequest& request,
                                                    std::optional<std::string_view> authorization);

}  // namespace harborvale::accounts
