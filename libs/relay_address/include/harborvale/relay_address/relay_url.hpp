#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/relay_address/relay_credentials.hpp"
#include "harborvale/relay_address/relay_query.hpp"

namespace harborvale::relay_address {

// The service's public endpoints, used when HARBORVALE_SERVER_URL is not set.
inline constexpr std::string_view kBuiltInApiEndpoint = "https://api.harborvale.example";
inline constexpr std::string_view kBuiltInRelayEndpoint = "wss://relay.harborvale.example/v1/relay";

// The path under which a server's relay answers.
inline constexpr std::string_view kRelayPath = "/v1/relay";

// The relay's WebSocket URL for an API base URL: `configured_relay_url`
// (HARBORVALE_RELAY_URL) unchanged when given (even empty); the built-in relay
// for the built-in API endpoint; for an https:// server wss://<host>[:<port>]/v1/relay
// on the server's own host and port; otherwise ws://<host>:7879/v1/relay.
// <host> is the server URL's host (an IPv6 literal with its brackets); its
// user info and path are ignored.
std::string relay_url_for_server(std::string_view server_url, std::optional<std::string_view> configured_relay_url);

// relay_url_for_server(server_url, configured_relay_url) + "?role=host&remote_id="
// + the remote ID. The node secret that admits the host goes beside it, in
// the kNodeSecretHeader field (relay_credentials.hpp), never in the URL.
std::string host_relay_url(std::string_view server_url, std::optional<std::string_view> configured_relay_url,
                           std::uint64_t remote_id);

// relay_url_for_server(server_url, configured_relay_url) + "?role=client&remote_id="
// + the target's remote ID. The viewer's ticket (the session code of its
// authorised connect) goes beside it, in the kTicketHeader field.
std::string viewer_relay_url(std::string_view server_url, std::optional<std::string_view> configured_relay_url,
                             std::uint64_t remote_id);

// The request target "/v1/relay?" + format_relay_query(query), as a peer that
// speaks to a relay directly sends it.
std::string relay_target(const RelayQuery& query);

// `url` as it may be printed or logged: the values of its `node_secret` and
// `session` query parameters (the older clients' form, or a configured relay
// URL that carries one) become "…", everything else stays as it was.
std::string printable_relay_url(std::string_view url);

}  // namespace harborvale::relay_address
