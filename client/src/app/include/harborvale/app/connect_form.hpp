#pragma once

// The connect card, the favourites and the recent connections.

#include <cstdint>
#include <optional>
#include <string_view>

#include "harborvale/app/client_app.hpp"

namespace harborvale::app {

inline constexpr std::size_t kMaxRecentPeers = 12;

// The ID box's number: white space trimmed at both ends, then an optional '+'
// and decimal digits that fit in 64 bits. 0 is accepted (the server refuses it).
std::optional<std::uint64_t> parse_remote_id_input(std::string_view text);

// "Conectar": asks the server for authorisation, records the peer first among
// the recent connections, saves the profile and opens the session over a new
// relay connection (waiting up to the transport's 10 s). Every outcome ends as
// `status_text`; a previous session is replaced only when the new one opens.
void connect_to_remote(ClientApp& app);

// Moves (or adds) `remote_id` to the front of the recent list with `unix_ms`,
// keeping at most 12 entries.
void record_recent_peer(profile::LocalNodeProfile& profile, std::uint64_t remote_id, std::uint64_t unix_ms);

bool is_favorite(const profile::LocalNodeProfile& profile, std::uint64_t remote_id);

// Adds `remote_id` at the end of the favourites, or removes every occurrence
// of it; sets the status text and saves the profile (the change stays in the
// window's copy even when saving fails).
void toggle_favorite(ClientApp& app, std::uint64_t remote_id);

// The button under "Conectar" for the ID typed in the box: "Remover dos
// favoritos" or "Adicionar aos favoritos"; nothing when the box is not an ID.
struct FavoriteButton {
  std::uint64_t remote_id = 0;
  std::string_view label;
};
std::optional<FavoriteButton> favorite_button(const ClientApp& app);

// "Usar" of a list row: puts the ID in the ID box; does not connect.
void use_remote_id(ClientApp& app, std::uint64_t remote_id);

}  // namespace harborvale::app
