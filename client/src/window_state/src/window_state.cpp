/*
 * Builds the window's state from the profile and drives its background work each frame.
 * app_window_state creates the shared host status and the relay endpoint. It then stores a
 * start_host_agent action, which registration runs after the server first accepts the node.
 * run_background_work polls registration, connect and update jobs in turn.
 * background_work_under_way reports whether any of them is still running.
 */
#include "harborvale/window_state/window_state.hpp"

#include <utility>

#include "harborvale/presence/presence.hpp"
#include "harborvale/window_state/connect_form.hpp"
#include "harborvale/window_state/node_panel.hpp"
#include "harborvale/window_state/update_check.hpp"

namespace harborvale::window_state {

WindowState::WindowState(std::string api_server_url, profile::LocalNodeProfile profile,
                     agent::SharedHostStatus host_status)
    : api_server_url(std::move(api_server_url)),
      profile(std::move(profile)),
      password_input(this->profile.password.value_or(std::string())),
      display_name_input(this->profile.display_name),
      last_registration(std::chrono::steady_clock::now() - presence::kRegistrationInterval),
      host_status(std::move(host_status)),
      require_password_input(this->profile.require_password) {}

WindowState app_window_state(std::string api_server_url, std::optional<std::string> configured_relay_url,
                             std::chrono::milliseconds relay_ping_interval, profile::LocalNodeProfile profile) {
  // The same shared status goes both to the window, which reads it, and to the agent action, which
  // is started with it.
  auto host_status = agent::new_host_status();
  // The agent keeps the relay and the profile of the start for its whole life.
  auto relay = presence::host_relay_endpoint(api_server_url, configured_relay_url, profile, relay_ping_interval);
  WindowState state(std::move(api_server_url), std::move(profile), host_status);
  state.configured_relay_url = std::move(configured_relay_url);
  state.relay_ping_interval = relay_ping_interval;
  // The agent only starts when apply_registration sees an accepted registration, not here.
  state.start_host_agent = [host_status, relay = std::move(relay)] { presence::start_host_agent(host_status, relay); };
  return state;
}

void run_background_work(WindowState& app) {
  run_registration_timer(app);
  poll_connect(app);
  poll_update(app);
}

bool background_work_under_way(const WindowState& app) {
  // Any one of the four jobs running counts as work under way.
  return app.registration.busy() || connect_in_progress(app) || app.update_check.busy() || app.installation.busy();
}

}  // namespace harborvale::window_state
