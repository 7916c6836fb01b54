#pragma once

// The client's entry point and its command line: one command per run, chosen
// by the first argument ("app" when there is none).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harborvale::cli {

// Validates the built-in configuration, runs one command and gives the exit
// code: 0 on success, 1 on a failure ("client failed: {}" on standard error,
// then the help text), 101 on an internal fault.
int client_main(int argc, char** argv);

// The client's settings, read from the environment once when a command starts
// and passed down from there. A variable that is unset or not valid Unicode
// counts as absent; a set value is used unchanged, not trimmed or checked.
struct ClientSettings {
  std::string server_url;                   // HARBORVALE_SERVER_URL, else the built-in API endpoint
  std::optional<std::string> relay_url;     // HARBORVALE_RELAY_URL
  std::optional<std::string> access_token;  // HARBORVALE_ACCESS_TOKEN
};
ClientSettings read_client_settings();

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
