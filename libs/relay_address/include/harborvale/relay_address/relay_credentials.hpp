#pragma once

// The request headers that carry what admits a relay connection. Proxies and
// load balancers log URLs, so a node secret or a ticket belongs in a header,
// never in the query; the names hold letters, digits and hyphens only, since
// nginx drops header names with underscores.

#include <cstddef>
#include <string_view>

namespace harborvale::relay_address {

// A host's node secret.
inline constexpr std::string_view kNodeSecretHeader = "Harborvale-Node-Secret";
// A viewer's single-use ticket (the session code of its authorised connect).
inline constexpr std::string_view kTicketHeader = "Harborvale-Ticket";

// The longest value of either header the relay looks at; a longer one admits
// nothing and is never copied.
inline constexpr std::size_t kMaxCredentialHeaderBytes = 128;

}  // namespace harborvale::relay_address
