#include <harborvale/daemon/daemon.hpp>

#include <harborvale/agent/host_agent.hpp>
#include <harborvale/api_client/api_client.hpp>
#include <harborvale/base/fault.hpp>
#include <harborvale/profile/profile.hpp>
#include <harborvale/relay_address/relay_url.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace harborvale::daemon {
namespace {

// Between two registrations (each also a heartbeat) and health checks.
constexpr auto kRegistrationInterval = std::chrono::seconds(10);

// Lines go out at once: the daemon's console is often a pipe or a log.
template <typename... Args>
void say(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stream, format, std::forward<Args>(args)...);
  std::fflush(stream);
}

// Whether the server answered.
bool register_node(const std::string& server_url, const profile::LocalNodeProfile& node) {
  const auto answer =
      api_client::post_node_register(fmt::format("{}/v1/nodes/register", server_url), registration_body(node));
  if (answer) {
    say(stdout, "node online: id={}, online={}\n", answer->remote_id, answer->online);
  } else {
    say(stderr, "node registration failed: {}\n", answer.error());
  }
  return server_answered(answer);
}

void check_health(const std::string& server_url) {
  const auto health = api_client::get_json<api::HealthResponse>(fmt::format("{}/health", server_url));
  if (health) {
    say(stdout, "server health: {}\n", health->status);
  } else {
    say(stderr, "health check failed: {}\n", health.error());
  }
}

}  // namespace

api::NodeRegisterHttpRequest registration_body(const profile::LocalNodeProfile& node) {
  api::NodeRegisterHttpRequest body;
  body.remote_id = node.remote_id;
  body.display_name = node.display_name;
  body.require_password = node.require_password;
  body.password = node.password;
  body.node_secret = node.node_secret;
  return body;
}

void start_host_agent(const agent::SharedHostStatus& status, std::string_view server_url,
                      std::optional<std::string_view> configured_relay_url, const profile::LocalNodeProfile& node) {
  std::thread([url = relay_address::host_relay_url(server_url, configured_relay_url, node.remote_id, node.node_secret),
               status] {
    base::run_thread_body("host agent", [&] { agent::run_host_agent(url, status); });
  }).detach();
}

std::expected<void, std::string> run_daemon(const std::string& server_url,
                                            std::optional<std::string_view> configured_relay_url) {
  const auto first = profile::load_or_create_profile();
  if (!first) return std::unexpected(first.error());
  say(stdout, "Harborvale Node daemon - server={}\nSeu ID remoto: {}\nSenha obrigatoria: {}\n", server_url,
      first->remote_id, first->require_password ? "sim" : "nao");

  // The agent, started once the server knows this node, keeps the first
  // remote ID for its whole life.
  const auto status = agent::new_host_status();
  bool sharing = false;
  for (;;) {
    const auto node = profile::load_or_create_profile();
    if (!node) return std::unexpected(node.error());
    if (register_node(server_url, *node) && !sharing) {
      start_host_agent(status, server_url, configured_relay_url, *first);
      sharing = true;
    }
    check_health(server_url);
    std::this_thread::sleep_for(kRegistrationInterval);
  }
}

}  // namespace harborvale::daemon
