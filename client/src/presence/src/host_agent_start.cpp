#include <harborvale/agent/host_agent.hpp>
#include <harborvale/relay_address/relay_url.hpp>
#include <harborvale/base/fault.hpp>
#include <harborvale/presence/presence.hpp>

#include <thread>

namespace harborvale::presence {

void start_host_agent(const agent::SharedHostStatus& status, std::string_view server_url,
                      std::optional<std::string_view> configured_relay_url, const profile::LocalNodeProfile& node) {
  std::thread([url = relay_address::host_relay_url(server_url, configured_relay_url, node.remote_id, node.node_secret),
               status] {
    base::run_thread_body("host agent", [&] { agent::run_host_agent(url, status); });
  }).detach();
}

}  // namespace harborvale::presence
