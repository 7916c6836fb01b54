#pragma once

// What keeps the server process alive: both halves serving. A supervisor
// outside (systemd, a container runtime) restarts a process that ends, but
// not one that lives on with half of itself dead.

#include <functional>
#include <string>

namespace harborvale::server {

// One half's whole run. It returns, or throws, only once it has failed; what
// it returns is the standard-error line that says so.
using ServerHalf = std::function<std::string()>;

// Runs `http` on a thread of its own and `relay` on the calling thread. The
// first half to end, by returning or by an exception ("HTTP half failed: {}",
// "relay half failed: {}" with the exception's text), is handed to
// `end_process` with its line, once. The server's `end_process` prints the
// line and exits with code 1, so the other half never reaches it; one that
// returns (a test's) makes this call return once both halves have ended.
// Throws std::system_error when the thread cannot be started.
void run_server_halves(ServerHalf http, ServerHalf relay, std::function<void(const std::string& line)> end_process);

// Prints `line` on standard error and exits with code 1 without running
// static destructors, which the other half may still be using.
[[noreturn]] void end_server_process(const std::string& line);

}  // namespace harborvale::server
