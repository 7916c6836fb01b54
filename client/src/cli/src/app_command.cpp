/*
 * Runs the two long-running commands, the desktop window and the background daemon. run_app loads
 * or creates the profile before any window opens, so a profile failure ends the command with no
 * window shown, and a window that cannot start is reported as "failed to start GUI: " plus its
 * reason.
 */
#include "commands.hpp"

#include <harborvale/daemon/daemon.hpp>
#include <harborvale/gui/window.hpp>
#include <harborvale/profile/profile.hpp>
#include <harborvale/window_state/window_state.hpp>

#include <string>
#include <utility>

namespace harborvale::cli {

CommandResult run_app(const CommandContext& context) {
  auto node = profile::load_or_create_profile();
  if (!node) return std::unexpected(node.error());
  // The window builds its state once it is open; the profile moves in then.
  const auto shown = gui::run_window([&] {
    return window_state::app_window_state(context.server_url, context.relay_url, context.relay_ping_interval,
                                          std::move(*node));
  });
  if (!shown) return std::unexpected("failed to start GUI: " + shown.error());
  return {};
}

CommandResult run_daemon_command(const CommandContext& context) {
  // The daemon gets only the three settings it uses, and its own result becomes this command's
  // result unchanged.
  return daemon::run_daemon(context.server_url, context.relay_url, context.relay_ping_interval);
}

}  // namespace harborvale::cli
