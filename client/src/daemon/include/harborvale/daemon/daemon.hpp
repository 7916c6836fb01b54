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

// Starts the host agent thread for this node, detached, writing to `status`:
// it shares the screen through the relay (relay_address::relay_url_for_server
// of the two URLs), which admits it by the node's secret, until the process ends. A
// thread that cannot be started is an internal fault.
void start_host_agent(const agent::SharedHostStatus& status, std::string_view server_url,
                      std::optional<std::string_view> configured_relay_url, const profile::LocalNodeProfile& node);

// Whether the server answered a call at all, with its record or with a
// refusal, as opposed to no answer arriving ("transport error: {}"). The
// relay admits a host only once the server holds its node secret, so the
// screen sharing starts after the first registration the server answered.
template <typename Answer>
bool server_answered(const std::expected<Answer, std::string>& result) {
  return result.has_value() || !result.error().starts_with("transport error: ");
}

// The registration of `node` as every caller sends it: its settings, its
// password and the node secret that proves the remote ID is its own.
api::NodeRegisterHttpRequest registration_body(const profile::LocalNodeProfile& node);

// Registers the node and checks the server's health every 10 seconds,
// reloading the profile each turn, and starts the host agent thread once the
// server has answered a registration. Returns only when a profile load fails,
// with that error text.
std::expected<void, std::string> run_daemon(const std::string& server_url,
                                            std::optional<std::string_view> configured_relay_url);

}  // namespace harborvale::daemon
