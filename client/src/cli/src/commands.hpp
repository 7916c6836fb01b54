#pragma once

// The commands of the command line, one function each. All arguments are read
// before any profile or network step, and output is printed only once every
// step has succeeded.

#include "arguments.hpp"

#include <harborvale/cli/cli.hpp>

#include <expected>
#include <string>

namespace harborvale::cli {

// The commands work from the settings read at start-up.
using CommandContext = ClientSettings;

using CommandResult = std::expected<void, std::string>;

CommandResult run_app(const CommandContext& context);
CommandResult run_daemon_command(const CommandContext& context);

CommandResult show_id(const CommandContext& context, Arguments& args);
CommandResult set_password(const CommandContext& context, Arguments& args);
CommandResult disable_password(const CommandContext& context, Arguments& args);
CommandResult set_display_name(const CommandContext& context, Arguments& args);

CommandResult connect_id(const CommandContext& context, Arguments& args);
CommandResult status_id(const CommandContext& context, Arguments& args);
CommandResult register_user(const CommandContext& context, Arguments& args);

CommandResult login(const CommandContext& context, Arguments& args);
CommandResult register_device(const CommandContext& context, Arguments& args);
CommandResult open_session(const CommandContext& context, Arguments& args);
CommandResult close_session(const CommandContext& context, Arguments& args);
CommandResult heartbeat(const CommandContext& context, Arguments& args);
CommandResult send_input(const CommandContext& context, Arguments& args);

}  // namespace harborvale::cli
