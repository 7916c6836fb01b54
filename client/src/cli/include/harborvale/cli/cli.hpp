#pragma once

// The client's entry point and its command line: one command per run, chosen
// by the first argument ("app" when there is none).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "harborvale/transport/websocket_transport.hpp"

namespace harborvale::cli {

// Validates the built-in configuration, runs one command and gives the exit
// code: 0 on success, 1 on a failure ("client failed: {}" on standard error,
// then the help text), 101 on an internal fault.
int client_main(int argc, char** argv);

// The client's settings, read from the environment once when a command starts
// and passed down from there. A variable that is unset or not valid Unicode
// counts as absent; a set text value is used unchanged, not trimmed or checked.
struct ClientSettings {
  std::string server_url;                   // HARBORVALE_SERVER_URL, else the built-in API endpoint
  std::optional<std::string> relay_url;     // HARBORVALE_RELAY_URL
  std::optional<std::string> access_token;  // HARBORVALE_ACCESS_TOKEN
  // HARBORVALE_RELAY_PING_SECONDS: how often every relay connection pings.
  std::chrono::seconds relay_ping_interval =
      std::chrono::duration_cast<std::chrono::seconds>(relay_address::kDefaultRelayPingInterval);
};
// Fails only on a HARBORVALE_RELAY_PING_SECONDS that is not a whole number of
// seconds from 1 to 3600 (decimal digits alone): "invalid
// HARBORVALE_RELAY_PING_SECONDS: \"{}\" is not a whole number of seconds from 1
// to 3600", which ends every command as its other failures do.
std::expected<ClientSettings, std::string> read_client_settings();

// Runs the command named by `args` (program name first) with the settings of
// the environment. Output goes to standard output; the error text is for
// "client failed: {}".
std::expected<void, std::string> run_command(std::span<const std::string> args);

// The help text, on standard output.
void print_help();

// The next positional argument as an unsigned 64-bit decimal number:
// "missing <{name}>" when absent, "invalid {name}: expected u64" otherwise.
std::expected<std::uint64_t, std::string> required_arg(std::optional<std::string_view> arg, std::string_view name);

}  // namespace harborvale::cli
