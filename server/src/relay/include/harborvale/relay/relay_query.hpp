#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace harborvale::relay {

enum class RelayRole { Host, Client };

struct RelayQuery {
  std::uint64_t remote_id = 0;
  RelayRole role = RelayRole::Host;
  // What admits the connection: a host's node secret, a viewer's ticket.
  std::optional<std::string> node_secret = std::nullopt;
  std::optional<std::string> session = std::nullopt;

  friend bool operator==(const RelayQuery&, const RelayQuery&) = default;
};

// Reads `role`, `remote_id`, `node_secret` and `session` from the query text of a relay request (the
// part after '?'). Keys and values are taken literally: no percent-decoding,
// trimming or case folding, and the last occurrence of a key decides.
// Errors: "missing or invalid role", then "missing or invalid remote_id".
std::expected<RelayQuery, std::string> parse_relay_query(std::string_view query);

}  // namespace harborvale::relay
