#pragma once

// The remote session's place in the window's frame: polling before drawing,
// closing on "Encerrar", and the redraw interval.

#include <chrono>
#include <optional>
#include <string>

#include "harborvale/window_state/window_state.hpp"

namespace harborvale::window_state {

// What the window says when a session ends by itself: "Sessao remota
// encerrada", followed by the reason when the connection broke (a protocol
// error, a lost connection) rather than the other side leaving.
std::string session_end_text(const std::optional<std::string>& reason);

// Frame step 2: when a session is open and its transport is no longer
// connected, drops it with `session_end_text`; otherwise handles up to eight
// transport events. Does nothing without a session.
void poll_remote_session(WindowState& app);

// "Encerrar": disconnects, drops the session and says so in `status_text`.
void end_session_by_user(WindowState& app);

// 30 ms while a session is open, 200 ms otherwise.
std::chrono::milliseconds redraw_interval(const WindowState& app);

}  // namespace harborvale::window_state
