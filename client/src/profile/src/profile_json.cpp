/*
 * Writes and reads the profile file's JSON. profile_text writes the keys in a fixed order and
 * takes the password and node secret already sealed. parse_profile reads by key through
 * json::read_record, so key order does not matter, and leaves the password and secret in stored
 * form for the caller to open.
 */
#include "profile_json.hpp"

#include <harborvale/json/reader.hpp>
#include <harborvale/json/record.hpp>
#include <harborvale/json/writer.hpp>

namespace harborvale::profile {
namespace {

// Both fields of a recent peer are required; a peer missing either one fails the whole document.
json::Result<RecentPeer> read_peer(json::Reader& reader) {
  RecentPeer peer;
  auto read = json::read_record(reader, "struct RecentPeer",
                                {json::Field("remote_id", peer.remote_id),
                                 json::Field("last_connected_unix_ms", peer.last_connected_unix_ms)});
  if (!read) return std::unexpected(std::move(read.error()));
  return peer;
}

// remote_id, display_name and require_password must be present; password, both lists and
// node_secret may be absent.
json::Result<LocalNodeProfile> read_profile(json::Reader& reader) {
  LocalNodeProfile profile;
  // The two lists may be left out of the file; they then read as empty.
  std::optional<std::vector<RecentPeer>> peers;
  std::optional<std::vector<std::uint64_t>> favourites;
  // Read into an optional so that a missing node_secret key can be told apart from a present one.
  std::optional<std::string> secret;
  auto read = json::read_record(reader, "struct LocalNodeProfile",
                                {json::Field("remote_id", profile.remote_id),
                                 json::Field("display_name", profile.display_name),
                                 json::Field("require_password", profile.require_password),
                                 json::Field("password", profile.password),
                                 json::Field("recent_peers", peers, json::array_of(read_peer)),
                                 json::Field("favorite_remote_ids", favourites),
                                 json::Field("node_secret", secret)});
  if (!read) return std::unexpected(std::move(read.error()));
  // Absent lists and an absent secret become empty values, which the loader then normalises or
  // replaces.
  profile.recent_peers = std::move(peers).value_or(std::vector<RecentPeer>{});
  profile.favorite_remote_ids = std::move(favourites).value_or(std::vector<std::uint64_t>{});
  profile.node_secret = std::move(secret).value_or(std::string());
  return profile;
}

}  // namespace

std::string profile_text(const LocalNodeProfile& profile, const std::optional<std::string>& stored_password,
                         const std::optional<std::string>& stored_secret) {
  json::Writer out(json::Writer::Style::Pretty);
  out.begin_object();
  out.key("remote_id").number(profile.remote_id);
  out.key("display_name").string(profile.display_name);
  out.key("require_password").boolean(profile.require_password);
  out.key("password");
  // A profile without a password writes JSON null rather than leaving the key out.
  stored_password ? out.string(*stored_password) : out.null();
  out.key("recent_peers").begin_array();
  for (const auto& peer : profile.recent_peers) {
    out.begin_object();
    out.key("remote_id").number(peer.remote_id);
    out.key("last_connected_unix_ms").number(peer.last_connected_unix_ms);
    out.end_object();
  }
  out.end_array();
  out.key("favorite_remote_ids").begin_array();
  for (const std::uint64_t id : profile.favorite_remote_ids) out.number(id);
  out.end_array();
  // The key is omitted entirely when there is no sealed secret, so a record with an empty secret
  // writes no "node_secret" at all.
  if (stored_secret) out.key("node_secret").string(*stored_secret);
  out.end_object();
  return std::move(out).take();
}

std::expected<LocalNodeProfile, std::string> parse_profile(std::string_view text) {
  auto profile = json::read_document(text, read_profile);
  // The reader's error text is passed on as it is, for example "missing field `require_password`"
  // or "duplicate field `remote_id`".
  if (!profile) return std::unexpected(profile.error().to_string());
  return std::move(*profile);
}

}  // namespace harborvale::profile
