#pragma once

// The remote session's place in the window's frame: polling before drawing,
// closing on "Encerrar", and the redraw interval.

#include <chrono>

#include "harborvale/app/client_app.hpp"

namespace harborvale::app {

// Frame step 2: when a session is open and its transport is no longer
// connected, drops it with "Sessao remota encerrada"; otherwise handles up to
// eight transport events. Does nothing without a session.
void poll_remote_session(ClientApp& app);

// "Encerrar": disconnects, drops the session and says so in `status_text`.
void end_session_by_user(ClientApp& app);

// 30 ms while a session is open, 200 ms otherwise.
std::chrono::milliseconds redraw_interval(const ClientApp& app);

}  // namespace harborvale::app
