#include <harborvale/profile/profile.hpp>

#include "password_seal.hpp"
#include "profile_json.hpp"

#include <harborvale/base/clock.hpp>
#include <harborvale/base/text.hpp>
#include <harborvale/crypto/secrets.hpp>
#include <harborvale/platform/paths.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace harborvale::profile {
namespace {

std::string shown(const std::filesystem::path& path) { return path.string(); }

std::string os_error_text(int code) { return std::error_code(code, std::system_category()).message(); }

// Through stdio so that a folder in place of the file fails at the read
// instead of reading as empty.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.string().c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(os_error_text(errno));
  std::string text;
  char chunk[8192];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, n);
  if (std::ferror(file.get())) return std::unexpected(os_error_text(errno));
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Writes a sibling file and renames it over the profile, so that another
// process reloading the profile never sees a half-written text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
  auto staging = path;
  staging += fmt::format(".{}.tmp", platform::process_id());
  std::FILE* file = std::fopen(staging.string().c_str(), "wb");
  if (file == nullptr) return std::unexpected(os_error_text(errno));
  // The profile holds the connection history: owner only, set while the file
  // is still empty, and on every save since the rename replaces the file.
  std::error_code denied;
  std::filesystem::permissions(staging, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               denied);
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  int code = errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    code = errno;
  }
  if (!written) {
    std::remove(staging.string().c_str());
    return std::unexpected(os_error_text(code));
  }
  std::error_code error;
  std::filesystem::rename(staging, path, error);
  if (error) {
    std::remove(staging.string().c_str());
    return std::unexpected(error.message());
  }
  return {};
}

void normalise(LocalNodeProfile& profile) {
  std::erase_if(profile.recent_peers, [](const RecentPeer& peer) { return peer.remote_id == 0; });
  auto& favourites = profile.favorite_remote_ids;
  std::erase(favourites, 0U);
  std::sort(favourites.begin(), favourites.end());
  favourites.erase(std::unique(favourites.begin(), favourites.end()), favourites.end());
}

LocalNodeProfile new_profile() {
  LocalNodeProfile profile;
  if (auto name = platform::environment_text("COMPUTERNAME")) {
    profile.display_name = std::move(*name);
  } else if (auto host = platform::environment_text("HOSTNAME")) {
    profile.display_name = std::move(*host);
  } else {
    profile.display_name = "remote-machine";
  }
  profile.remote_id = draw_remote_id(base::unix_ms_now(), platform::process_id());
  profile.node_secret = crypto::new_node_secret();
  return profile;
}

}  // namespace

std::expected<std::filesystem::path, std::string> profile_path() {
  const auto dir = platform::user_data_dir();
  if (!dir) return std::unexpected(std::string("APPDATA not available"));
  return *dir / "Harborvale" / "node-profile.json";
}

std::expected<LocalNodeProfile, std::string> load_or_create_profile() {
  const auto path = profile_path();
  if (!path) return std::unexpected(path.error());

  std::error_code error;
  const auto status = std::filesystem::status(*path, error);
  if (error || !std::filesystem::exists(status)) {
    auto profile = new_profile();
    if (auto saved = save_profile(profile); !saved) return std::unexpected(saved.error());
    return profile;
  }

  const auto text = read_text(*path);
  if (!text) return std::unexpected(fmt::format("failed to read local profile {}: {}", shown(*path), text.error()));
  auto profile = parse_profile(*text);
  if (!profile) {
    return std::unexpected(fmt::format("failed to parse local profile {}: {}", shown(*path), profile.error()));
  }
  if (profile->password) profile->password = open_password(*profile->password);
  normalise(*profile);
  // The stored form opens like the password; a secret written by hand in
  // plain text is taken as it is.
  if (!profile->node_secret.empty()) profile->node_secret = open_password(profile->node_secret);
  if (!crypto::node_secret_digest(profile->node_secret)) {
    // A profile from before node secrets (or one whose secret this user
    // cannot open) gets a new secret, kept at once so that every later
    // registration brings the same one.
    profile->node_secret = crypto::new_node_secret();
    if (auto saved = save_profile(*profile); !saved) return std::unexpected(saved.error());
  }
  return std::move(*profile);
}

std::expected<void, std::string> save_profile(const LocalNodeProfile& profile) {
  const auto path = profile_path();
  if (!path) return std::unexpected(path.error());

  const auto folder = path->parent_path();
  std::error_code error;
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(fmt::format("failed to create profile directory {}: {}", shown(folder), error.message()));
  }

  std::optional<std::string> sealed;
  if (profile.password) {
    auto stored = seal_password(*profile.password);
    if (!stored) return std::unexpected(fmt::format("failed to save local profile {}: {}", shown(*path), stored.error()));
    sealed = std::move(*stored);
  }
  std::optional<std::string> sealed_secret;
  if (!profile.node_secret.empty()) {
    auto stored = seal_password(profile.node_secret);
    if (!stored) return std::unexpected(fmt::format("failed to save local profile {}: {}", shown(*path), stored.error()));
    sealed_secret = std::move(*stored);
  }
  if (auto written = replace_file(*path, profile_text(profile, sealed, sealed_secret)); !written) {
    return std::unexpected(fmt::format("failed to save local profile {}: {}", shown(*path), written.error()));
  }
  return {};
}

}  // namespace harborvale::profile
