/*
 * Runs the connect card's two-step connect and keeps its lists. connect_to_remote parses the ID
 * box and starts the server authorisation as a background job. It also records the target and
 * server URL in `app.connect`, which later steps read instead of the input boxes. Each frame,
 * poll_connect takes finished jobs: a successful authorisation starts the relay job with the
 * session code as ticket, and a successful relay connect replaces `app.session` and moves the peer
 * to the front of the saved recent list. Favourite toggling and ID parsing edit the window's
 * profile copy and save it.
 */
#include "harborvale/window_state/connect_form.hpp"

#include <harborvale/api/node_bodies.hpp>
#include <harborvale/server_calls/server_calls.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "harborvale/base/clock.hpp"
#include "harborvale/base/text.hpp"
#include "harborvale/relay_address/relay_url.hpp"
#include "harborvale/transport/websocket_transport.hpp"
#include "harborvale/viewer/remote_session.hpp"

namespace harborvale::window_state {

// Trims before parsing, so "  42 " gives 42.
std::optional<std::uint64_t> parse_remote_id_input(std::string_view text) {
  return base::parse_u64(base::trim(text));
}

// Erasing before inserting keeps each ID once: recording 7 on [5, 7] gives [7, 5], and a 13th
// distinct ID drops the oldest entry at the tail.
void record_recent_peer(profile::LocalNodeProfile& profile, std::uint64_t remote_id, std::uint64_t unix_ms) {
  auto& peers = profile.recent_peers;
  std::erase_if(peers, [remote_id](const profile::RecentPeer& peer) { return peer.remote_id == remote_id; });
  peers.insert(peers.begin(), profile::RecentPeer{remote_id, unix_ms});
  if (peers.size() > kMaxRecentPeers) peers.resize(kMaxRecentPeers);
}

namespace {

// Waits up to the transport's own 10 s for the relay.
std::expected<transport::WebSocketTransport, transport::TransportError> open_relay(
    const std::string& url, std::uint64_t target, const std::string& ticket, std::chrono::milliseconds ping_interval) {
  transport::WebSocketTransport relay;
  // Connects a local transport and moves it out on success, so the detached thread keeps nothing
  // once it returns.
  if (auto connected = viewer::connect_viewer(relay, url, target, ticket, ping_interval); !connected) {
    return std::unexpected(connected.error());
  }
  return relay;
}

}  // namespace

void connect_to_remote(WindowState& app) {
  // Starting either job while it is busy is an internal fault in BackgroundJob, so a second
  // "Conectar" is ignored here.
  if (connect_in_progress(app)) return;
  const auto target = parse_remote_id_input(app.connect_id_input);
  if (!target) {
    app.status_text = "ID remoto invalido";
    return;
  }
  api::NodeConnectHttpRequest request{
      .source_remote_id = app.profile.remote_id,
      .target_remote_id = *target,
      .password = std::nullopt,
  };
  // A password box of only spaces means "no password"; otherwise it goes as typed.
  if (!base::is_blank(app.connect_password_input)) request.password = app.connect_password_input;
  app.status_text = kConnectingText;
  app.connect.target = *target;
  // Captured now so the relay step uses this server even if the "Servidor" box changes before the
  // answer.
  app.connect.server_url = app.api_server_url;
  // The lambda holds copies of the URL and request, never a reference into `app`, because the
  // window may be gone when the work ends.
  app.connect.authorisation.start("connect", [url = fmt::format("{}/v1/nodes/connect", app.connect.server_url),
                                              request = std::move(request)] {
    return server_calls::post_node_connect(url, request);
  });
}

bool connect_in_progress(const WindowState& app) {
  return app.connect.authorisation.busy() || app.connect.relay.busy();
}

void poll_connect(WindowState& app) {
  // A successful authorisation starts the relay job here, but that job is normally unfinished when
  // it is taken on the next line, so its result is usually applied in a later frame.
  if (auto authorised = app.connect.authorisation.take()) apply_authorisation(app, *authorised);
  if (auto connected = app.connect.relay.take()) apply_relay_connect(app, std::move(*connected));
}

void apply_authorisation(WindowState& app, const server_calls::Result<api::NodeConnectHttpResponse>& result) {
  if (!result) {
    app.status_text = fmt::format("Falha ao conectar: {}", result.error());
    return;
  }
  app.status_text = kAuthorisedText;
  // The session code is the relay's single-use ticket for this target.
  app.connect.relay.start(
      "relay connect",
      [url = relay_address::viewer_relay_url(app.connect.server_url, app.configured_relay_url, app.connect.target),
       target = app.connect.target, ticket = result->session_code.value_or(std::string()),
       ping_interval = app.relay_ping_interval] { return open_relay(url, target, ticket, ping_interval); });
}

void apply_relay_connect(WindowState& app,
                         std::expected<transport::WebSocketTransport, transport::TransportError> result) {
  if (!result) {
    app.status_text = relay_failure_text(result.error());
    return;
  }
  const std::uint64_t target = app.connect.target;
  // Only a successful relay connect adds a recent entry.
  record_recent_peer(app.profile, target, base::unix_ms_now());
  // A failed save still opens the session; only the status text changes.
  if (auto saved = profile::save_profile(app.profile); !saved) {
    app.status_text = fmt::format("Conexao ok, mas falhou ao salvar historico: {}", saved.error());
  } else {
    app.status_text = kAuthorisedText;
  }
  // Any earlier session is dropped before the new one takes the transport.
  app.session.reset();
  app.session.emplace(std::move(*result), target);
}

std::string relay_failure_text(const transport::TransportError& error) {
  // The trailing space in the prefix means only status 404 matches, not a longer number starting
  // with 404.
  if (error.kind() == transport::TransportError::Kind::ConnectionFailed &&
      error.detail().starts_with("HTTP error: 404 ")) {
    return std::string(kTargetNotAtRelayText);
  }
  return fmt::format("Sessao remota: relay indisponivel ({})", error.to_string());
}

bool is_favorite(const profile::LocalNodeProfile& profile, std::uint64_t remote_id) {
  return std::ranges::find(profile.favorite_remote_ids, remote_id) != profile.favorite_remote_ids.end();
}

void toggle_favorite(WindowState& app, std::uint64_t remote_id) {
  auto& favorites = app.profile.favorite_remote_ids;
  if (!is_favorite(app.profile, remote_id)) {
    favorites.push_back(remote_id);
    app.status_text = fmt::format("ID {} adicionado aos favoritos", remote_id);
  } else {
    // Removes every copy of the ID, even if the list holds it more than once.
    std::erase(favorites, remote_id);
    app.status_text = fmt::format("ID {} removido dos favoritos", remote_id);
  }
  // A failed save overwrites the added or removed message, but the change stays in `app.profile`.
  if (auto saved = profile::save_profile(app.profile); !saved) {
    app.status_text = fmt::format("Falha ao salvar favoritos: {}", saved.error());
  }
}

std::optional<FavoriteButton> favorite_button(const WindowState& app) {
  const auto id = parse_remote_id_input(app.connect_id_input);
  if (!id) return std::nullopt;
  // The label follows the ID's current membership, so it flips after toggle_favorite.
  return FavoriteButton{*id, is_favorite(app.profile, *id) ? "Remover dos favoritos" : "Adicionar aos favoritos"};
}

void use_remote_id(WindowState& app, std::uint64_t remote_id) { app.connect_id_input = fmt::format("{}", remote_id); }

}  // namespace harborvale::window_state
