#include "commands.hpp"

#include <harborvale/app/client_app.hpp>
#include <harborvale/daemon/daemon.hpp>
#include <harborvale/gui/window.hpp>
#include <harborvale/profile/profile.hpp>

#include <string>
#include <utility>

namespace harborvale::cli {

CommandResult run_app(const CommandContext& context) {
  auto node = profile::load_or_create_profile();
  if (!node) return std::unexpected(node.error());
  auto host_status = daemon::start_host_agent(context.server_url, context.relay_url, *node);
  // The window builds its state once it is open; the profile moves in then.
  const auto shown = gui::run_window([&] {
    app::ClientApp window_state(context.server_url, std::move(*node), std::move(host_status));
    window_state.configured_relay_url = context.relay_url;
    return window_state;
  });
  if (!shown) return std::unexpected("failed to start GUI: " + shown.error());
  return {};
}

CommandResult run_daemon_command(const CommandContext& context) {
  return daemon::run_daemon(context.server_url, context.relay_url);
}

}  // namespace harborvale::cli
