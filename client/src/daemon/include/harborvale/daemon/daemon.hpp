#pragma once

// The node daemon: shares the screen without a window and keeps the node
// registered (and so online) with the server.

#include <harborvale/agent/host_status.hpp>
#include <harborvale/api/node_bodies.hpp>
#include <harborvale/profile/profile.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::daemon {

// Starts the host agent thread for this node, detached: it shares the screen
// through the relay (agent::relay_url_for_server of the two URLs), which
// admits it by the node's secret, until the process ends. A thread that
// cannot be started is an internal fault.
agent::SharedHostStatus start_host_agent(std::string_view server_url,
                                         std::optional<std::string_view> configured_relay_url,
                                         const profile::LocalNodeProfile& node);

// The registration of `node` as every caller sends it: its settings, its
// password and the node secret that proves the remote ID is its own.
api::NodeRegisterHttpRequest registration_body(const profile::LocalNodeProfile& node);

// Starts the host agent thread, then registers the node and checks the
// server's health every 10 seconds, reloading the profile each turn. Returns
// only when a profile load fails, with that error text.
std::expected<void, std::string> run_daemon(const std::string& server_url,
                                            std::optional<std::string_view> configured_relay_url);

}  // namespace harborvale::daemon
