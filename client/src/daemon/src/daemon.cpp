#include <harborvale/daemon/daemon.hpp>

#include <harborvale/agent/host_status.hpp>
#include <harborvale/presence/presence.hpp>
#include <harborvale/profile/profile.hpp>
#include <harborvale/server_calls/server_calls.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace harborvale::daemon {
namespace {

// Lines go out at once: the daemon's console is often a pipe or a log.
template <typename... Args>
void say(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stream, format, std::forward<Args>(args)...);
  std::fflush(stream);
}

// Whether the server accepted the registration; the refusal's text otherwise.
std::expected<void, std::string> register_node(const std::string& server_url, const profile::LocalNodeProfile& node) {
  const auto answer = presence::send_registration(server_url, node);
  if (answer) {
    say(stdout, "node online: id={}, online={}\n", answer->remote_id, answer->online);
  } else {
    say(stderr, "node registration failed: {}\n", answer.error());
  }
  if (!presence::registration_accepted(answer)) return std::unexpected(answer.error());
  return {};
}

void check_health(const std::string& server_url) {
  const auto health = server_calls::get_json<api::HealthResponse>(fmt::format("{}/health", server_url));
  if (health) {
    say(stdout, "server health: {}\n", health->status);
  } else {
    say(stderr, "health check failed: {}\n", health.error());
  }
}

}  // namespace

std::expected<void, std::string> run_daemon(const std::string& server_url,
                                            std::optional<std::string_view> configured_relay_url,
                                            std::chrono::milliseconds relay_ping_interval) {
  const auto first = profile::load_or_create_profile();
  if (!first) return std::unexpected(first.error());
  say(stdout, "Harborvale Node daemon - server={}\nSeu ID remoto: {}\nSenha obrigatoria: {}\n", server_url,
      first->remote_id, first->require_password ? "sim" : "nao");

  // The agent, started once the server has accepted this node, keeps the
  // first remote ID for its whole life.
  const auto status = agent::new_host_status();
  bool sharing = false;
  bool said_waiting = false;
  for (;;) {
    const auto node = profile::load_or_create_profile();
    if (!node) return std::unexpected(node.error());
    const auto registered = register_node(server_url, *node);
    if (registered && !sharing) {
      presence::start_host_agent(
          status, presence::host_relay_endpoint(server_url, configured_relay_url, *first, relay_ping_interval));
      sharing = true;
    } else if (!registered && !sharing && !said_waiting) {
      // Once: the failure line of every turn already says why it still waits.
      say(stderr, "sharing waits for the server: {}\n", registered.error());
      said_waiting = true;
    }
    check_health(server_url);
    std::this_thread::sleep_for(presence::kRegistrationInterval);
  }
}

}  // namespace harborvale::daemon
