#pragma once

// The node daemon: shares the screen without a window and keeps the node
// registered (and so online) with the server.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::daemon {

// Registers the node and checks the server's health every registration
// interval, reloading the profile each turn, and starts the host agent thread
// (its relay connections pinging every `relay_ping_interval`) once the server
// has accepted a registration; until then it says once, on standard error,
// "sharing waits for the server: {}" with the first refusal's text. Returns
// only when a profile load fails, with that error text.
std::expected<void, std::string> run_daemon(const std::string& server_url,
                                            std::optional<std::string_view> configured_relay_url,
                                            std::chrono::milliseconds relay_ping_interval);

}  // namespace harborvale::daemon
