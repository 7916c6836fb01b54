#pragma once

// The node profile: this installation's remote ID, display name, password
// settings, recent connections and favourites, kept in one JSON file per user.
// Every caller loads it, changes its own copy and saves it after each change;
// several client processes of one user share the file without coordination.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace harborvale::profile {

struct RecentPeer {
  std::uint64_t remote_id = 0;
  std::uint64_t last_connected_unix_ms = 0;
  bool operator==(const RecentPeer&) const = default;
};

struct LocalNodeProfile {
  std::uint64_t remote_id = 0;
  std::string display_name;
  bool require_password = false;
  std::optional<std::string> password;  // plain text in memory; protected in the file
  std::vector<RecentPeer> recent_peers;  // newest first
  std::vector<std::uint64_t> favorite_remote_ids;
  // Proves to the server and the relay that this installation owns its remote
  // ID: 32 random bytes as unpadded URL-safe Base64, drawn with the profile.
  // Plain text in memory; protected in the file like the password. Empty in
  // a record that was never loaded.
  std::string node_secret = {};
  bool operator==(const LocalNodeProfile&) const = default;
};

// "Harborvale/node-profile.json" inside the user's data folder, or
// "APPDATA not available".
std::expected<std::filesystem::path, std::string> profile_path();

// The profile from its file, normalised (no zero IDs, favourites sorted and
// unique) but not written back; when the file does not exist, a new profile
// with a freshly drawn remote ID and node secret, saved at once. A file
// without a usable node secret (written by an older release) gets a new one,
// saved at once. Errors are display texts.
std::expected<LocalNodeProfile, std::string> load_or_create_profile();

// Writes the whole profile, creating its folder first. The file is replaced in
// one step, so a process reading it meanwhile sees the old or the new text.
std::expected<void, std::string> save_profile(const LocalNodeProfile& profile);

// The remote ID drawn for a new profile at `unix_ms` by process `process_id`:
// always nine decimal digits.
std::uint64_t draw_remote_id(std::uint64_t unix_ms, std::uint32_t process_id) noexcept;

}  // namespace harborvale::profile
