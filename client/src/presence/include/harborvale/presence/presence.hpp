#pragma once

// Node presence: the registration that keeps this node known (and so online)
// to the server, how often it is sent, and the start of the screen sharing
// once the server knows the node. The daemon and the window both keep a node
// present this way.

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

// Whether the server answered a call at all, with its record or with a
// refusal, as opposed to no answer arriving ("transport error: {}"). The
// relay admits a host only once the server holds its node secret, so the
// screen sharing starts after the first registration the server answered.
template <typename Answer>
bool server_answered(const std::expected<Answer, std::string>& result) {
  return result.has_value() || !result.error().starts_with("transport error: ");
}

// Starts the host agent thread for this node, detached, writing to `status`:
// it shares the screen through the relay (relay_address::relay_url_for_server of the
// two URLs), which admits it by the node's secret, until the process ends. A
// thread that cannot be started is an internal fault.
void start_host_agent(const agent::SharedHostStatus& status, std::string_view server_url,
                      std::optional<std::string_view> configured_relay_url, const profile::LocalNodeProfile& node);

}  // namespace harborvale::presence
