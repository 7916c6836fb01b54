#pragma once

// Node presence: the registration that keeps this node known (and so online)
// to the server, how often it is sent, and the start of the screen sharing
// once the server has accepted the node. The daemon and the window both keep a node
// present this way.

#include <harborvale/agent/host_agent.hpp>
#include <harborvale/agent/host_status.hpp>
#include <harborvale/api/node_bodies.hpp>
#include <harborvale/profile/profile.hpp>
#include <harborvale/server_calls/server_calls.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::presence {

// Between two registrations (each also a heartbeat).
inline constexpr std::chrono::seconds kRegistrationInterval{10};

// The registration of `node` as every caller sends it: its settings, its
// password and the node secret that proves the remote ID is its own.
api::NodeRegisterHttpRequest registration_body(const profile::LocalNodeProfile& node);

// Sends the registration of `node` to the server at `server_url`.
server_calls::Result<api::NodeRegisterHttpResponse> send_registration(std::string_view server_url,
                                                                    const profile::LocalNodeProfile& node);

// Whether the server accepted a registration (200). The relay admits a host
// only once the server holds its node secret, and only an accepted
// registration says it does: a refusal (429, 403) or no answer starts nothing.
inline bool registration_accepted(const server_calls::Result<api::NodeRegisterHttpResponse>& result) {
  return result.has_value();
}

// Where this node's host agent parks: the host URL (relay_address::relay_url_for_server
// of the two URLs, nothing secret in it) and, beside it, the node's secret in
// the header by which the relay admits the host, and the ping interval of its
// connections.
agent::RelayEndpoint host_relay_endpoint(std::string_view server_url,
                                         std::optional<std::string_view> configured_relay_url,
                                         const profile::LocalNodeProfile& node,
                                         std::chrono::milliseconds ping_interval);

// Starts the host agent thread, detached, writing to `status`: it shares the
// screen through `relay` until the process ends. The relay admits a host only
// once the server holds its node secret, so callers start it after the first
// registration the server accepted. A thread that cannot be started is an
// internal fault.
void start_host_agent(const agent::SharedHostStatus& status, agent::RelayEndpoint relay);

}  // namespace harborvale::presence
