/*
 * Derives the WebSocket relay address a node connects to from its API server URL, appends the role
 * and remote ID query built by format_relay_query, and masks credentials when a relay URL is
 * printed. relay_url_for_server chooses, in order, a configured relay URL, the built-in relay for
 * the exact built-in API endpoint, or a ws or wss URL built on the server's host. host_relay_url
 * and viewer_relay_url both go through it and differ only in the role. The parsing helpers work on
 * string_views into server_url, so text is copied only when fmt::format builds the result.
 */
#include "harborvale/relay_address/relay_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace harborvale::relay_address {
namespace {

std::string_view strip_repeated(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// Host and port of a server URL's authority, with the schemes already gone.
struct Authority {
  std::string_view host;  // an IPv6 literal keeps its brackets
  std::optional<std::string_view> port;
};

Authority split_authority(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t host_end = 0;
  if (authority.starts_with('[') && authority.find(']') != std::string_view::npos) {
    host_end = authority.find(']') + 1;
  } else {
    // With no ':', find returns npos, and min clamps it to the whole authority.
    host_end = std::min(authority.find(':'), authority.size());
  }
  Authority parts{authority.substr(0, host_end), std::nullopt};
  // Only a ':' directly after the host starts a port.
  if (host_end < authority.size() && authority[host_end] == ':') parts.port = authority.substr(host_end + 1);
  return parts;
}

}  // namespace

// A configured relay URL wins even when it is empty or not a URL, and it is returned unchanged.
std::string relay_url_for_server(std::string_view server_url, std::optional<std::string_view> configured_relay_url) {
  if (configured_relay_url) return std::string(*configured_relay_url);
  if (server_url == kBuiltInApiEndpoint) return std::string(kBuiltInRelayEndpoint);
  // The scheme prefixes go case-sensitively, however often repeated; what
  // remains up to the path names the host.
  const bool secure = server_url.starts_with("https://");
  const Authority authority = split_authority(strip_repeated(strip_repeated(server_url, "https://"), "http://"));
  // Behind TLS the relay sits on the API's own host and port (a proxy in front
  // of both), so the node secret never crosses in clear where the user chose TLS.
  if (secure) {
    if (authority.port && !authority.port->empty()) {
      return fmt::format("wss://{}:{}{}", authority.host, *authority.port, kRelayPath);
    }
    return fmt::format("wss://{}{}", authority.host, kRelayPath);
  }
  return fmt::format("ws://{}:7879{}", authority.host, kRelayPath);
}

// Both credentials stay unset, so the query carries only the role and the remote ID. With an empty
// configured relay, the result is just "?role=host&remote_id=…".
std::string host_relay_url(std::string_view server_url, std::optional<std::string_view> configured_relay_url,
                           std::uint64_t remote_id) {
  return fmt::format("{}?{}", relay_url_for_server(server_url, configured_relay_url),
                     format_relay_query({remote_id, RelayRole::Host, std::nullopt, std::nullopt}));
}

std::string viewer_relay_url(std::string_view server_url, std::optional<std::string_view> configured_relay_url,
                             std::uint64_t remote_id) {
  return fmt::format("{}?{}", relay_url_for_server(server_url, configured_relay_url),
                     format_relay_query({remote_id, RelayRole::Client, std::nullopt, std::nullopt}));
}

// Gives only the path and query, with no scheme or host; {42, Host, "n"} gives
// "/v1/relay?role=host&remote_id=42&node_secret=n".
std::string relay_target(const RelayQuery& query) {
  return fmt::format("{}?{}", kRelayPath, format_relay_query(query));
}

// Keeps everything through the first '?', then copies each '&'-separated pair, replacing the value
// of node_secret or session with "…". Key matching is exact and case-sensitive. A URL without '?'
// comes back unchanged.
std::string printable_relay_url(std::string_view url) {
  constexpr std::array<std::string_view, 2> kSecretKeys = {"node_secret", "session"};
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string printed(url.substr(0, query + 1));
  std::string_view rest = url.substr(query + 1);
  std::string_view fragment;
  // The fragment is split off first so that it is not masked as part of the last value; it is
  // reattached at the end.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  bool first = true;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // Every separator is re-emitted, empty pairs included, so the layout of the input survives.
    if (!first) printed += '&';
    first = false;
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // A key without '=' has no value to hide, so a bare "session" is copied as is.
    if (eq != std::string_view::npos && std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end()) {
      printed += key;
      printed += "=…";
    } else {
      printed += pair;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  printed += fragment;
  return printed;
}

}  // namespace harborvale::relay_address
