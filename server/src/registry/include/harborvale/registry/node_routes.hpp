#pragma once

// The node routes' logic. Each runs with the registry lock held by the caller
// and returns its answer body or the RouteError to send; a failing route
// leaves the table unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "harborvale/admission/admission.hpp"
#include "harborvale/api/node_bodies.hpp"
#include "harborvale/api/route_error.hpp"
#include "harborvale/registry/node_database.hpp"

namespace harborvale::registry {

// Longer display names are refused: every node's name is stored and served.
inline constexpr std::size_t kMaxDisplayNameChars = 256;

// Registration doubles as the node's heartbeat: it replaces every column. The
// first registration that brings a node secret binds it; from then on one
// with another or no secret is refused with 403 "node secret mismatch". The
// bound secret is passed on to `admission` for the relay.
std::expected<api::NodeRegisterHttpResponse, api::RouteError> handle_node_register(
    NodeDatabase& db, admission::Admission& admission, const api::NodeRegisterHttpRequest& request);

// Authorises a connection to an online target; writes nothing. The session
// code is a single-use relay ticket for the target from `admission`.
std::expected<api::NodeConnectHttpResponse, api::RouteError> handle_node_connect(
    NodeDatabase& db, admission::Admission& admission, const api::NodeConnectHttpRequest& request);

// Hands every secret the table has bound to `admission`; run at start-up.
std::expected<void, std::string> load_bound_secrets(NodeDatabase& db, admission::Admission& admission);

// Any failure, a missing row included, is 404 "remote id not found".
std::expected<api::NodeStatusHttpResponse, api::RouteError> handle_node_status(NodeDatabase& db,
                                                                               std::uint64_t remote_id);

}  // namespace harborvale::registry
