/*
 * Manages the remote viewing session held in app.session. Polling detects an end the other side
 * caused. The user can end the session, which disconnects and drops it. The redraw cadence is
 * faster while a session is open.
 */
#include "harborvale/window_state/session_control.hpp"

#include <fmt/format.h>

namespace harborvale::window_state {

std::string session_end_text(const std::optional<std::string>& reason) {
  // The other side leaving is the ordinary end; anything else is worth naming.
  if (!reason || *reason == "Peer desconectado") return "Sessao remota encerrada";
  return fmt::format("Sessao remota encerrada: {}", *reason);
}

void poll_remote_session(WindowState& app) {
  if (!app.session) return;
  if (viewer::poll_session(*app.session) == viewer::PollOutcome::Ended) {
    app.status_text = session_end_text(app.session->end_reason);
    // The end text is built before reset, because the reason lives in the session being dropped.
    app.session.reset();
  }
}

void end_session_by_user(WindowState& app) {
  if (!app.session) return;
  (void)app.session->transport.disconnect();
  app.session.reset();
  app.status_text = "Sessao remota encerrada pelo usuario";
}

std::chrono::milliseconds redraw_interval(const WindowState& app) {
  // The window redraws every 30 ms while a session is open and every 200 ms otherwise.
  return app.session ? std::chrono::milliseconds(30) : std::chrono::milliseconds(200);
}

}  // namespace harborvale::window_state
