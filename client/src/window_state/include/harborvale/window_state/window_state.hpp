#pragma once

// The desktop window's whole state. The window draws from it every frame and
// calls the operations of node_panel.hpp, connect_form.hpp, update_check.hpp
// and session_control.hpp; none of them draws. Main thread only: the network
// work runs beside the frame loop (background_job.hpp) and its results are
// applied here by the window's own thread.

#include <harborvale/api/node_bodies.hpp>
#include <harborvale/api/service_bodies.hpp>
#include <harborvale/server_calls/server_calls.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/agent/host_status.hpp"
#include "harborvale/profile/profile.hpp"
#include "harborvale/transport/transport_error.hpp"
#include "harborvale/transport/websocket_transport.hpp"
#include "harborvale/viewer/remote_session.hpp"
#include "harborvale/window_state/background_job.hpp"

namespace harborvale::window_state {

inline constexpr std::string_view kReadyText = "Pronto";
inline constexpr std::string_view kOnlineUnknownText = "desconhecido";
inline constexpr std::string_view kNoUpdateCheckText = "Nenhuma verificacao executada";

struct WindowState {
  std::optional<viewer::RemoteSession> session;
  std::string api_server_url;  // edited in place by the "Servidor" box; never saved
  std::optional<std::string> configured_relay_url;  // HARBORVALE_RELAY_URL, used unchanged when set
  // How often the viewer's relay connections ping (HARBORVALE_RELAY_PING_SECONDS).
  std::chrono::milliseconds relay_ping_interval = relay_address::kDefaultRelayPingInterval;
  profile::LocalNodeProfile profile;  // the window's copy; saved after every change
  std::string connect_id_input;
  std::string connect_password_input;
  std::string status_text{kReadyText};
  std::string online_label{kOnlineUnknownText};  // "online", "offline" or "erro: {}"
  std::string password_input;
  std::string display_name_input;
  std::string update_status{kNoUpdateCheckText};
  std::optional<std::string> pending_installer_url;
  std::chrono::steady_clock::time_point last_registration;
  agent::SharedHostStatus host_status;
  bool require_password_input = false;
  bool settings_open = false;
  bool show_favorites = true;

  // Starts the screen sharing; called once, when the server has first
  // accepted a registration, so that the relay already knows this node. Empty
  // once called (and in tests that share nothing).
  std::function<void()> start_host_agent;

  // The network work under way, at most one piece of each kind.
  BackgroundJob<server_calls::Result<api::NodeRegisterHttpResponse>> registration;
  bool registration_wanted = false;  // a save asked for one while another was under way
  struct PendingConnect {
    std::uint64_t target = 0;
    // The server URL as it stood at "Conectar": its relay gets the ticket,
    // whatever the "Servidor" box holds by the time the server answers.
    std::string server_url;
    BackgroundJob<server_calls::Result<api::NodeConnectHttpResponse>> authorisation;
    BackgroundJob<std::expected<transport::WebSocketTransport, transport::TransportError>> relay;
  } connect;
  BackgroundJob<server_calls::Result<api::UpdateManifestResponse>> update_check;
  BackgroundJob<std::string> installation;  // gives the update card's final text

  // The input boxes start from the profile; the first frame registers at once
  // because `last_registration` starts 10 s in the past.
  WindowState(std::string api_server_url, profile::LocalNodeProfile profile, agent::SharedHostStatus host_status);
};

// The window's state as the "app" command opens it: the screen sharing starts
// with the first registration the server accepts, its host agent parking at
// the relay that `configured_relay_url` or `api_server_url` names, and every
// relay connection pinging every `relay_ping_interval`.
WindowState app_window_state(std::string api_server_url, std::optional<std::string> configured_relay_url,
                             std::chrono::milliseconds relay_ping_interval, profile::LocalNodeProfile profile);

// Frame step 1: applies the network work that has finished (registration,
// connect, update) and starts the registration when it is due.
void run_background_work(WindowState& app);

// Whether any network work is under way.
bool background_work_under_way(const WindowState& app);

}  // namespace harborvale::window_state
