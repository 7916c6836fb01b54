#pragma once

// The connect card, the favourites and the recent connections.

#include <cstdint>
#include <optional>
#include <string_view>

#include "harborvale/window_state/window_state.hpp"

namespace harborvale::window_state {

inline constexpr std::size_t kMaxRecentPeers = 12;

// The ID box's number: white space trimmed at both ends, then an optional '+'
// and decimal digits that fit in 64 bits. 0 is accepted (the server refuses it).
std::optional<std::uint64_t> parse_remote_id_input(std::string_view text);

inline constexpr std::string_view kConnectingText = "Conectando...";
inline constexpr std::string_view kAuthorisedText = "Conexao autorizada";
inline constexpr std::string_view kTargetNotAtRelayText =
    "Falha ao conectar: o dispositivo remoto nao esta disponivel agora";

// "Conectar": asks the server for authorisation beside the frame loop; the
// rest follows in poll_connect. Ignored while a connect is under way.
void connect_to_remote(WindowState& app);

// Whether a connect is under way (authorisation or relay connect).
bool connect_in_progress(const WindowState& app);

// The frame's connect step: applies a finished authorisation (and starts the
// relay connect it allows) or a finished relay connect (which opens the
// session). Every outcome ends as `status_text`.
void poll_connect(WindowState& app);

// An authorisation's outcome: "Falha ao conectar: {}", or "Conexao autorizada"
// and the relay connect starts with the session code as its ticket (never
// shown: it admits whoever holds it).
void apply_authorisation(WindowState& app, const server_calls::Result<api::NodeConnectHttpResponse>& result);

// A relay connect's outcome: the session opens and the peer goes first among
// the recent connections (saved); or the failure's text, with no recent entry.
void apply_relay_connect(WindowState& app,
                         std::expected<transport::WebSocketTransport, transport::TransportError> result);

// The status text of a relay connect that failed. The relay refuses a viewer
// whose target is not waiting there with HTTP 404 before the upgrade.
std::string relay_failure_text(const transport::TransportError& error);

// Moves (or adds) `remote_id` to the front of the recent list with `unix_ms`,
// keeping at most 12 entries.
void record_recent_peer(profile::LocalNodeProfile& profile, std::uint64_t remote_id, std::uint64_t unix_ms);

bool is_favorite(const profile::LocalNodeProfile& profile, std::uint64_t remote_id);

// Adds `remote_id` at the end of the favourites, or removes every occurrence
// of it; sets the status text and saves the profile (the change stays in the
// window's copy even when saving fails).
void toggle_favorite(WindowState& app, std::uint64_t remote_id);

// The button under "Conectar" for the ID typed in the box: "Remover dos
// favoritos" or "Adicionar aos favoritos"; nothing when the box is not an ID.
struct FavoriteButton {
  std::uint64_t remote_id = 0;
  std::string_view label;
};
std::optional<FavoriteButton> favorite_button(const WindowState& app);

// "Usar" of a list row: puts the ID in the ID box; does not connect.
void use_remote_id(WindowState& app, std::uint64_t remote_id);

}  // namespace harborvale::window_state
