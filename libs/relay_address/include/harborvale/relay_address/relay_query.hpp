#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::relay_address {

enum class RelayRole { Host, Client };

struct RelayQuery {
  std::uint64_t remote_id = 0;
  RelayRole role = RelayRole::Host;
  // What admits the connection: a host's node secret, a viewer's ticket.
  std::optional<std::string> node_secret = std::nullopt;
  std::optional<std::string> session = std::nullopt;

  friend bool operator==(const RelayQuery&, const RelayQuery&) = default;
};

// The query text (without '?') that opens a relay connection:
// "role=host|client&remote_id=<id>", then "&node_secret=<secret>" and
// "&session=<ticket>" for those present. The secret and the ticket are
// URL-safe Base64 and go in as they are.
std::string format_relay_query(const RelayQuery& query);

// Reads `role`, `remote_id`, `node_secret` and `session` from the query text of a relay request (the
// part after '?'). Keys and values are taken literally: no percent-decoding,
// trimming or case folding, and the last occurrence of a key decides.
// Errors: "missing or invalid role", then "missing or invalid remote_id".
std::expected<RelayQuery, std::string> parse_relay_query(std::string_view query);

}  // namespace harborvale::relay_address
