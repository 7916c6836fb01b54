/*
 * Builds and reads the query text that opens a relay connection. format_relay_query writes role
 * and remote_id, then the optional secret and session, in a fixed order with no escaping.
 * parse_relay_query splits the text on '&' and on the first '=' of each pair, keeps the last value
 * of each known key and ignores any other key. Only after the whole text is read does it check
 * that role and remote_id ended up valid.
 */
#include "harborvale/relay_address/relay_query.hpp"

#include <fmt/format.h>

#include <optional>

#include "harborvale/base/text.hpp"

namespace harborvale::relay_address {

namespace {

// Matches exact lowercase text only, so "Host" or "host " gives no role.
std::optional<RelayRole> role_from(std::string_view value) {
  if (value == "host") return RelayRole::Host;
  if (value == "client") return RelayRole::Client;
  return std::nullopt;
}

}  // namespace

std::string format_relay_query(const RelayQuery& query) {
  std::string text =
      fmt::format("role={}&remote_id={}", query.role == RelayRole::Host ? "host" : "client", query.remote_id);
  if (query.node_secret) text += fmt::format("&node_secret={}", *query.node_secret);
  if (query.session) text += fmt::format("&session={}", *query.session);
  return text;
}

std::expected<RelayQuery, std::string> parse_relay_query(std::string_view query) {
  // Missing and invalid are the same to the caller, and a later occurrence of
  // a key overrides an earlier one either way.
  std::optional<RelayRole> role;
  std::optional<std::uint64_t> remote_id;
  std::optional<std::string> node_secret;
  std::optional<std::string> session;

  // Each pass takes one '&'-separated piece; empty pieces from "&&" or a trailing '&' have an
  // empty key, which none of the tests below match.
  std::size_t start = 0;
  while (true) {
    const auto end = query.find('&', start);
    const auto pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto eq = pair.find('=');
    const auto key = pair.substr(0, eq);
    // A piece with no '=' gets an empty value, so a bare "role" resets an earlier valid role to
    // none. The value runs to the end of the piece, so "node_secret=ab==" keeps "ab==".
    const auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (key == "role") {
      role = role_from(value);
    } else if (key == "remote_id") {
      remote_id = base::parse_u64(value);
    } else if (key == "node_secret") {
      node_secret = std::string(value);
    } else if (key == "session") {
      session = std::string(value);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  // role is tested first, so when both are missing the role message is the one returned.
  if (!role) return std::unexpected(std::string("missing or invalid role"));
  if (!remote_id) return std::unexpected(std::string("missing or invalid remote_id"));
  return RelayQuery{*remote_id, *role, std::move(node_secret), std::move(session)};
}

}  // namespace harborvale::relay_address
