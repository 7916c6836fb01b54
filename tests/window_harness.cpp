// The desktop window as `client app` opens it (profile, host agent, window),
// with its colours fixed by the first argument, "light" or "dark": the
// desktop here states no preference, so only this way does a test see the
// light colours of the real window.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "harborvale/cli/cli.hpp"
#include "harborvale/gui/window.hpp"
#include "harborvale/profile/profile.hpp"
#include "harborvale/window_state/window_state.hpp"

int main(int argc, char** argv) {
  using namespace harborvale;
  const bool dark = argc > 1 && std::string_view(argv[1]) == "dark";
  const auto settings = cli::read_client_settings();
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().c_str());
    return 1;
  }
  auto node = profile::load_or_create_profile();
  if (!node) {
    std::fprintf(stderr, "%s\n", node.error().c_str());
    return 1;
  }
  gui::WindowOptions options;
  options.dark_mode = [dark] { return dark; };
  const auto shown = gui::run_window(
      [&] {
        return window_state::app_window_state(settings->server_url, settings->relay_url,
                                              settings->relay_ping_interval, std::move(*node));
      },
      options);
  if (!shown) std::fprintf(stderr, "failed to start GUI: %s\n", shown.error().c_str());
  // The detached host agent ends with the process, as in `client`.
  std::fflush(nullptr);
  std::_Exit(shown ? 0 : 1);
}
