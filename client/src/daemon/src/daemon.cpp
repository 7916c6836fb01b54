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

// Whether the server answered.
bool register_node(const std::string& server_url, const profile::LocalNodeProfile& node) {
  const auto answer = presence::send_registration(server_url, node);
  if (answer) {
    say(stdout, "node online: id={}, online={}\n", answer->remote_id, answer->online);
  } else {
    say(stderr, "node registration failed: {}\n", answer.error());
  }
  return presence::server_answered(answer);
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
      presence::start_host_agent(status, server_url, configured_relay_url, *first);
      sharing = true;
    }
    check_health(server_url);
    std::this_thread::sleep_for(presence::kRegistrationInterval);
  }
}

}  // namespace harborvale::daemon
