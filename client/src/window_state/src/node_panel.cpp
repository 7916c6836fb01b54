/*
 * Keeps the node's presence up to date from the window. Registrations run one at a time on
 * app.registration. The timer applies each finished answer to set the online label and, on the
 * first accepted answer, to start the host agent once. A registration asked for while one is
 * running is remembered in registration_wanted and sent after the running one's answer is applied.
 * The file also builds the host status line and copies the remote id. It saves the display name
 * and security settings to the profile, and each successful save is followed by a fresh
 * registration.
 */
#include "harborvale/window_state/node_panel.hpp"

#include <harborvale/presence/presence.hpp>
#include <harborvale/server_calls/server_calls.hpp>

#include <fmt/format.h>

#include <utility>

#include "harborvale/base/text.hpp"

namespace harborvale::window_state {

void register_node_from_gui(WindowState& app) {
  // While a registration is under way, only the wish is recorded. apply_registration sends it
  // later, so a profile saved mid-flight still reaches the server.
  if (app.registration.busy()) {
    app.registration_wanted = true;
    return;
  }
  app.registration_wanted = false;
  // The URL and profile are captured by value when the job starts, so edits made to app afterwards
  // do not change this request.
  app.registration.start("registration", [url = app.api_server_url, node = app.profile] {
    return presence::send_registration(url, node);
  });
}

std::string registration_label(const server_calls::Result<api::NodeRegisterHttpResponse>& result) {
  // A failure becomes "erro: " plus its text; "http 500: database is locked" turns into "erro:
  // http 500: database is locked".
  if (!result) return fmt::format("erro: {}", result.error());
  return result->online ? "online" : "offline";
}

void apply_registration(WindowState& app, const server_calls::Result<api::NodeRegisterHttpResponse>& result) {
  app.online_label = registration_label(result);
  // The registration interval counts from when the answer is applied, not from when the request
  // left.
  app.last_registration = std::chrono::steady_clock::now();
  // std::exchange empties start_host_agent before calling it, so the agent starts at most once. A
  // refused registration leaves it in place for a later accepted one.
  if (app.start_host_agent && presence::registration_accepted(result)) std::exchange(app.start_host_agent, {})();
  // This runs after the label and timestamp are updated, so the queued registration begins from
  // the new state.
  if (app.registration_wanted) register_node_from_gui(app);
}

bool run_registration_timer(WindowState& app) {
  // take hands over a finished result only once, so each answer is applied exactly one time.
  if (auto finished = app.registration.take()) apply_registration(app, *finished);
  // While a request is running, no other starts, whether or not one is due.
  if (app.registration.busy()) return false;
  const auto elapsed = std::chrono::steady_clock::now() - app.last_registration;
  // Whole seconds: 9.9 s is not yet due.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < presence::kRegistrationInterval) return false;
  register_node_from_gui(app);
  return true;
}

// Only the exact label produced for an online:true answer counts; error labels and the initial
// label read as offline.
bool is_online(const WindowState& app) { return app.online_label == "online"; }

std::string host_status_line(const agent::HostStatus& status) {
  std::string line = status.status_text;
  // Nobody watches a parked host: totals of past sessions would read as if
  // frames were going out now.
  if (line == agent::kAwaitingViewerText) return line;
  const auto add = [&line](const std::string& part) {
    line += " \u00b7 ";
    line += part;
  };
  // Failures alone still show the frame count, so two capture failures with no frames read "0
  // frame(s) enviado(s)" before the failure part.
  if (status.frames_sent > 0 || status.capture_failures > 0) {
    add(fmt::format("{} frame(s) enviado(s)", status.frames_sent));
  }
  if (status.capture_failures > 0) {
    add(fmt::format("{} falha(s) de captura ({})", status.capture_failures,
                    status.last_capture_error.value_or("motivo desconhecido")));
  }
  // The same rule applies to input: failures bring the applied count along, even when it is zero.
  if (status.inputs_applied > 0 || status.input_failures > 0) {
    add(fmt::format("{} input(s) aplicado(s)", status.inputs_applied));
  }
  if (status.input_failures > 0) {
    add(fmt::format("{} falha(s) de input ({})", status.input_failures,
                    status.last_input_error.value_or("motivo desconhecido")));
  }
  return line;
}

std::string host_status_line(const agent::SharedHostStatus& status) {
  agent::HostStatus copy;
  {
    auto record = status->lock();
    // An empty lock result (a poisoned status) gives a fixed internal-error text instead of a
    // line.
    if (!record) return "erro interno de status";
    // The record is copied inside the block so the lock is released before any formatting happens.
    copy = **record;
  }
  return host_status_line(copy);
}

std::string copy_remote_id(WindowState& app) {
  app.status_text = "ID copiado para a area de transferencia";
  return fmt::format("{}", app.profile.remote_id);
}

void save_display_name(WindowState& app) {
  // Only an all-blank name is refused. A padded name such as "  sala  " is stored exactly as
  // typed.
  if (base::is_blank(app.display_name_input)) {
    app.status_text = "Nome do dispositivo nao pode ser vazio";
    return;
  }
  app.profile.display_name = app.display_name_input;
  // If saving fails, the in-memory profile already holds the new name, but no registration is
  // sent.
  if (auto saved = profile::save_profile(app.profile); !saved) {
    app.status_text = fmt::format("Falha ao salvar nome: {}", saved.error());
    return;
  }
  app.status_text = "Nome do dispositivo salvo";
  register_node_from_gui(app);
}

void save_security_settings(WindowState& app) {
  if (app.require_password_input && base::is_blank(app.password_input)) {
    app.status_text = "Senha obrigatoria nao pode ficar vazia";
    return;
  }
  app.profile.require_password = app.require_password_input;
  // Turning the requirement off clears the stored password, while password_input keeps its text in
  // the window.
  app.profile.password = app.require_password_input ? std::optional<std::string>(app.password_input) : std::nullopt;
  if (auto saved = profile::save_profile(app.profile); !saved) {
    app.status_text = fmt::format("Falha ao salvar seguranca: {}", saved.error());
    return;
  }
  app.status_text = "Configuracao de seguranca salva";
  register_node_from_gui(app);
}

}  // namespace harborvale::window_state
