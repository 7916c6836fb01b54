/*
 * Builds the relay endpoint for this node's host agent and starts that agent on a detached thread.
 * host_relay_endpoint only fills in a RelayEndpoint; start_host_agent takes one by value and hands
 * it to the thread.
 */
#include <harborvale/agent/host_agent.hpp>
#include <harborvale/base/fault.hpp>
#include <harborvale/presence/presence.hpp>
#include <harborvale/relay_address/relay_url.hpp>

#include <thread>
#include <utility>

namespace harborvale::presence {

agent::RelayEndpoint host_relay_endpoint(std::string_view server_url,
                                         std::optional<std::string_view> configured_relay_url,
                                         const profile::LocalNodeProfile& node,
                                         std::chrono::milliseconds ping_interval) {
  agent::RelayEndpoint relay;
  relay.url = relay_address::host_relay_url(server_url, configured_relay_url, node.remote_id);
  // The node secret travels in a header under relay_address::kNodeSecretHeader, not in the URL.
  relay.options.headers = {{std::string(relay_address::kNodeSecretHeader), node.node_secret}};
  relay.options.ping_interval = ping_interval;
  return relay;
}

void start_host_agent(const agent::SharedHostStatus& status, agent::RelayEndpoint relay) {
  // The lambda owns the moved endpoint and a copy of the status handle, so the thread needs
  // nothing from the caller's frame; after detach nothing joins it.
  std::thread([relay = std::move(relay), status] {
    base::run_thread_body("host agent", [&] { agent::run_host_agent(relay, status); });
  }).detach();
}

}  // namespace harborvale::presence
