#pragma once

// The desktop window's whole state. The window draws from it every frame and
// calls the operations of node_panel.hpp, connect_form.hpp, update_check.hpp
// and session_control.hpp; none of them draws. Main thread only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/agent/host_status.hpp"
#include "harborvale/profile/profile.hpp"
#include "harborvale/viewer/remote_session.hpp"

namespace harborvale::app {

inline constexpr std::string_view kReadyText = "Pronto";
inline constexpr std::string_view kOnlineUnknownText = "desconhecido";
inline constexpr std::string_view kNoUpdateCheckText = "Nenhuma verificacao executada";

struct ClientApp {
  std::optional<viewer::RemoteSession> session;
  std::string api_server_url;  // edited in place by the "Servidor" box; never saved
  std::optional<std::string> configured_relay_url;  // HARBORVALE_RELAY_URL, used unchanged when set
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

  // The input boxes start from the profile; the first frame registers at once
  // because `last_registration` starts 10 s in the past.
  ClientApp(std::string api_server_url, profile::LocalNodeProfile profile, agent::SharedHostStatus host_status);
};

}  // namespace harborvale::app
