#include "commands.hpp"

#include <harborvale/cli/cli.hpp>
#include <harborvale/platform/paths.hpp>
#include <harborvale/relay_address/relay_url.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace harborvale::cli {
namespace {

using Command = CommandResult (*)(const CommandContext&, Arguments&);

constexpr std::array<std::pair<std::string_view, Command>, 14> kCommands{{
    {"id", &show_id},
    {"set-password", &set_password},
    {"disable-password", &disable_password},
    {"set-display-name", &set_display_name},
    {"connect-id", &connect_id},
    {"status-id", &status_id},
    {"register-user", &register_user},
    {"login", &login},
    {"register-device", &register_device},
    {"open-session", &open_session},
    {"close-session", &close_session},
    {"heartbeat", &heartbeat},
    {"send-input", &send_input},
    {"daemon", [](const CommandContext& context, Arguments&) { return run_daemon_command(context); }},
}};

}  // namespace

ClientSettings read_client_settings() {
  return ClientSettings{
      platform::environment_text("HARBORVALE_SERVER_URL").value_or(std::string(relay_address::kBuiltInApiEndpoint)),
      platform::environment_text("HARBORVALE_RELAY_URL"),
      platform::environment_text("HARBORVALE_ACCESS_TOKEN"),
  };
}

std::expected<void, std::string> run_command(std::span<const std::string> args) {
  const std::string_view word = args.size() > 1 ? std::string_view(args[1]) : std::string_view("app");
  Arguments rest(args.size() > 2 ? args.subspan(2) : std::span<const std::string>());
  const CommandContext context = read_client_settings();

  if (word == "app") return run_app(context);
  if (word == "help" || word == "--help" || word == "-h") {
    print_help();
    return {};
  }
  for (const auto& [name, command] : kCommands) {
    if (name == word) return command(context, rest);
  }
  return std::unexpected(fmt::format("unknown command: {}", word));
}

}  // namespace harborvale::cli
