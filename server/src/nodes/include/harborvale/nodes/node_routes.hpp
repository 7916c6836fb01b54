#pragma once

// The node routes' logic. Each runs on the HTTP thread, which alone uses the
// registry, and returns its answer body or the RouteError to send; a failing route
// leaves the table unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "harborvale/admission/admission.hpp"
#include "harborvale/api/node_bodies.hpp"
#include "harborvale/api/route_error.hpp"
#include "harborvale/base/clock.hpp"
#include "harborvale/nodes/node_database.hpp"
#include "harborvale/nodes/recent_passwords.hpp"
#include "harborvale/passwords/password_work.hpp"

namespace harborvale::nodes {

// Longer display names are refused: every node's name is stored and served.
inline constexpr std::size_t kMaxDisplayNameChars = 256;

// What the node routes bring besides the table: the memory of recently
// hashed passwords, and the clock (Unix milliseconds) that stamps
// registrations and judges who is online. Used by the HTTP thread only.
struct NodeRouteTools {
  std::function<std::uint64_t()> clock = base::unix_ms_now;
  RecentPasswords recent_passwords;
};

// Registration doubles as the node's heartbeat: it replaces every column. The
// first registration that brings a node secret binds it; from then on one
// with another or no secret is refused with 403 "node secret mismatch". A row
// that has a password but no secret yet (written before secrets existed)
// accepts only a registration that brings that password, else 403 "current
// node password required". The bound secret is passed on to `admission`'s
// cache, so the node parks at once. A password longer than
// passwords::kMaxPasswordBytes is refused with 400 "password too long" before
// any is hashed or checked, here and at connect. A new remote ID that finds
// the table at its cap with no one-shot row old enough to go is refused with
// kRegistryFull, and one from a customer (the customer key of `client_key`,
// the request's client address key) that has added kNewIdsPerCustomer IDs
// within the window with kTooManyNewIds, both before any password is hashed.
// An ID whose row made room stays bound to its secret: a registration with
// another or none is refused with 403 "node secret mismatch", and its own
// node takes it back, counted for no customer. Passwords are hashed and
// checked through `passwords`; nothing is written while an outcome is
// missing there.
std::expected<api::NodeRegisterHttpResponse, api::RouteError> handle_node_register(
    NodeDatabase& db, NodeRouteTools& tools, admission::Admission& admission,
    const api::NodeRegisterHttpRequest& request, std::string_view client_key, passwords::PasswordWork& passwords);

// True when no row holds `remote_id`. A failed lookup counts as a known row:
// the registration itself then reports the failure.
bool is_new_remote_id(NodeDatabase& db, std::uint64_t remote_id);

// True when registering `remote_id` means proving its current password: a
// protected row that no secret has claimed yet. A failed lookup counts as
// not: the registration itself then reports the failure.
bool needs_password_proof(NodeDatabase& db, std::uint64_t remote_id);

// Authorises a connection to an online target; writes nothing. The session
// code is a single-use relay ticket for the target from `admission`, counted
// under `client_key` (the request's client address key). A client beyond its
// share of unused tickets is refused with kTooManyTickets, and a newcomer to
// a store that has no room for it with kTicketStoreFull, both before any
// lookup or password work and again when the ticket is issued.
std::expected<api::NodeConnectHttpResponse, api::RouteError> handle_node_connect(
    NodeDatabase& db, const NodeRouteTools& tools, admission::Admission& admission,
    const api::NodeConnectHttpRequest& request, std::string_view client_key, passwords::PasswordWork& passwords);

// The refusals of a ticket, without their Retry-After.
inline const api::RouteError kTooManyTickets{429, "too many unused tickets"};
inline const api::RouteError kTicketStoreFull{503, "ticket store full"};

// What a handler answers while its password outcome is missing; never sent.
inline const api::RouteError kPasswordPending{503, "server busy"};
// A new remote ID when the registry has no room for it.
inline const api::RouteError kRegistryFull{503, "node registry full"};
// A new remote ID from a customer that has added its allowance; sent with
// Retry-After. The text of the per-address creation limit.
inline const api::RouteError kTooManyNewIds{429, "too many new remote ids"};
// A protected row without a secret, and a registration without its password.
inline const api::RouteError kCurrentPasswordRequired{403, "current node password required"};

// Any failure, a missing row included, is 404 "remote id not found".
std::expected<api::NodeStatusHttpResponse, api::RouteError> handle_node_status(NodeDatabase& db,
                                                                               const NodeRouteTools& tools,
                                                                               std::uint64_t remote_id);

}  // namespace harborvale::nodes
