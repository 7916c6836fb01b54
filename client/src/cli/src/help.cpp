/*
 * Prints the command list, each command with the positional arguments it reads, and the variable
 * that sets the server URL. Every command's failure also ends by printing this text.
 */
#include <harborvale/cli/cli.hpp>
#include <harborvale/relay_address/relay_url.hpp>

#include <fmt/format.h>

#include <cstdio>

namespace harborvale::cli {

void print_help() {
  // The one placeholder takes the built-in API endpoint, which is the value server_url falls back
  // to when HARBORVALE_SERVER_URL is unset.
  fmt::print(
      "Harborvale Node commands:\n"
      "  app (default, sem argumentos)\n"
      "  daemon\n"
      "  id\n"
      "  set-password <password>\n"
      "  disable-password\n"
      "  set-display-name <display_name>\n"
      "  connect-id <target_remote_id> [password]\n"
      "  status-id <target_remote_id>\n"
      "  register-user <email> <password>\n"
      "  login <email> <password>\n"
      "  register-device <owner_user_id> <device_name> <hostname>\n"
      "  open-session <owner_user_id> <device_id>\n"
      "  close-session <owner_user_id> <session_id>\n"
      "  heartbeat <owner_user_id> <device_id>\n"
      "  send-input <owner_user_id>\n"
      "\n"
      "Configure server url with HARBORVALE_SERVER_URL (default: {})\n",
      relay_address::kBuiltInApiEndpoint);
  // Flushed here so the whole text is written out even when standard output is buffered and the
  // process returns right after.
  std::fflush(stdout);
}

}  // namespace harborvale::cli
