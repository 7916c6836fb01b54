#include "commands.hpp"

#include <harborvale/agent/host_status.hpp>
#include <harborvale/daemon/daemon.hpp>
#include <harborvale/gui/window.hpp>
#include <harborvale/presence/presence.hpp>
#include <harborvale/profile/profile.hpp>
#include <harborvale/window_state/window_state.hpp>

#include <string>
#include <utility>

namespace harborvale::cli {

CommandResult run_app(const CommandContext& context) {
  auto node = profile::load_or_create_profile();
  if (!node) return std::unexpected(node.error());
  // The window builds its state once it is open; the profile moves in then.
  // It starts the screen sharing once the server has answered its first
  // registration, so that the relay knows this node by then.
  const auto shown = gui::run_window([&] {
    auto host_status = agent::new_host_status();
    window_state::WindowState state(context.server_url, *node, host_status);
    state.configured_relay_url = context.relay_url;
    state.start_host_agent = [host_status, server_url = context.server_url, relay_url = context.relay_url,
                                     node = std::move(*node)] {
      presence::start_host_agent(host_status, server_url, relay_url, node);
    };
    return state;
  });
  if (!shown) return std::unexpected("failed to start GUI: " + shown.error());
  return {};
}

CommandResult run_daemon_command(const CommandContext& context) {
  return daemon::run_daemon(context.server_url, context.relay_url);
}

}  // namespace harborvale::cli
