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

// Runs the command named by `args` (program name first). Output goes to
// standard output; the error text is for "client failed: {}".
std::expected<void, std::string> run_command(std::span<const std::string> args);

// The help text, on standard output.
void print_help();

// The next positional argument as an unsigned 64-bit decimal number:
// "missing <{name}>" when absent, "invalid {name}: expected u64" otherwise.
std::expected<std::uint64_t, std::string> required_arg(std::optional<std::string_view> arg, std::string_view name);

// `HARBORVALE_SERVER_URL` as given (not trimmed, not checked), else the
// built-in API endpoint.
std::string server_base_url();

}  // namespace harborvale::cli
