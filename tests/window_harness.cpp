// The desktop window as `client app` opens it (profile, host agent, window),
// with its colours fixed by the first argument, "light" or "dark": the
// desktop here states no preference, so only this way does a test see the
// light colours of the real window.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "harborvale/agent/host_status.hpp"
#include "harborvale/cli/cli.hpp"
#include "harborvale/gui/window.hpp"
#include "harborvale/presence/presence.hpp"
#include "harborvale/profile/profile.hpp"
#include "harborvale/window_state/window_state.hpp"

int main(int argc, char** argv) {
  using namespace harborvale;
  const bool dark = argc > 1 && std::string_view(argv[1]) == "dark";
  const cli::ClientSettings settings = cli::read_client_settings();
  auto node = profile::load_or_create_profile();
  if (!node) {
    std::fprintf(stderr, "%s\n", node.error().c_str());
    return 1;
  }
  gui::WindowOptions options;
  options.dark_mode = [dark] { return dark; };
  const auto shown = gui::run_window(
      [&] {
        auto host_status = agent::new_host_status();
        window_state::WindowState state(settings.server_url, *node, host_status);
        state.configured_relay_url = settings.relay_url;
        state.start_host_agent = [host_status, settings, node = std::move(*node)] {
          presence::start_host_agent(host_status, settings.server_url, settings.relay_url, node);
        };
        return state;
      },
      options);
  if (!shown) std::fprintf(stderr, "failed to start GUI: %s\n", shown.error().c_str());
  // The detached host agent ends with the process, as in `client`.
  std::fflush(nullptr);
  std::_Exit(shown ? 0 : 1);
}
