#include "commands.hpp"

#include <harborvale/daemon/daemon.hpp>
#include <harborvale/profile/profile.hpp>

#include <string>

namespace harborvale::cli {

CommandResult run_app(const CommandContext& context) {
  auto node = profile::load_or_create_profile();
  if (!node) return std::unexpected(node.error());
  // The desktop window, which reads this status, is not part of this build yet.
  [[maybe_unused]] const auto host_status = daemon::start_host_agent(context.server_url, *node);
  return std::unexpected(std::string("failed to start GUI: the desktop window is not available in this build"));
}

CommandResult run_daemon_command(const CommandContext& context) { return daemon::run_daemon(context.server_url); }

}  // namespace harborvale::cli
