/*
 * Runs one command-line command chosen by its first argument, with client settings read from the
 * environment. run_command treats args[1] as the command word, or "app" when there is none. It
 * handles help before reading settings, so help works even when a variable is invalid. A settings
 * error stops every other command. Otherwise "app" opens the window, and any other word is looked
 * up in a fixed table and given the remaining arguments.
 */
#include "commands.hpp"

#include <harborvale/base/text.hpp>
#include <harborvale/cli/cli.hpp>
#include <harborvale/platform/paths.hpp>
#include <harborvale/relay_address/relay_ping.hpp>
#include <harborvale/relay_address/relay_url.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

namespace harborvale::cli {
namespace {

using Command = CommandResult (*)(const CommandContext&, Arguments&);

// The table is searched in order and the first matching name wins. The daemon entry is a
// captureless lambda, so it converts to the same function-pointer type and can ignore its
// arguments.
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

std::expected<ClientSettings, std::string> read_client_settings() {
  // An unset or unreadable server URL falls back to the built-in endpoint, while an unset relay
  // URL or access token stays an empty optional.
  ClientSettings settings{
      platform::environment_text("HARBORVALE_SERVER_URL").value_or(std::string(relay_address::kBuiltInApiEndpoint)),
      platform::environment_text("HARBORVALE_RELAY_URL"),
      platform::environment_text("HARBORVALE_ACCESS_TOKEN"),
  };
  // A set but invalid ping value fails the whole read and is not ignored, so no command except
  // help runs with it.
  if (auto seconds = platform::environment_text("HARBORVALE_RELAY_PING_SECONDS")) {
    auto interval = relay_address::parse_relay_ping_seconds(*seconds);
    if (!interval) return std::unexpected(std::move(interval.error()));
    settings.relay_ping_interval = *interval;
  }
  return settings;
}

std::expected<void, std::string> run_command(std::span<const std::string> args) {
  // args[0] is the program itself. For example, {"client", "login", "x"} gives the word "login"
  // and rest {"x"}, and {"client"} alone gives "app" with no arguments.
  const std::string_view word = args.size() > 1 ? std::string_view(args[1]) : std::string_view("app");
  Arguments rest(args.size() > 2 ? args.subspan(2) : std::span<const std::string>());
  if (word == "help" || word == "--help" || word == "-h") {
    print_help();
    return {};
  }
  const auto settings = read_client_settings();
  if (!settings) return std::unexpected(settings.error());
  const CommandContext& context = *settings;

  // "app" is not in the table and takes no arguments.
  if (word == "app") return run_app(context);
  for (const auto& [name, command] : kCommands) {
    if (name == word) return command(context, rest);
  }
  return std::unexpected(fmt::format("unknown command: {}", word));
}

}  // namespace harborvale::cli
