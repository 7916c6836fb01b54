#pragma once

// The node routes' logic. Each runs with the registry lock held by the caller
// and returns its answer body or the RouteError to send; a failing route
// leaves the table unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "harborvale/api/node_bodies.hpp"
#include "harborvale/api/route_error.hpp"
#include "harborvale/registry/node_database.hpp"

namespace harborvale::registry {

// Longer display names are refused: every node's name is stored and served.
inline constexpr std::size_t kMaxDisplayNameChars = 256;

// Registration doubles as the node's heartbeat: it replaces every column.
std::expected<api::NodeRegisterHttpResponse, api::RouteError> handle_node_register(
    NodeDatabase& db, const api::NodeRegisterHttpRequest& request);

// Authorises a connection to an online target; writes nothing.
std::expected<api::NodeConnectHttpResponse, api::RouteError> handle_node_connect(
    NodeDatabase& db, const api::NodeConnectHttpRequest& request);

// Any failure, a missing row included, is 404 "remote id not found".
std::expected<api::NodeStatusHttpResponse, api::RouteError> handle_node_status(NodeDatabase& db,
                                                                               std::uint64_t remote_id);

}  // namespace harborvale::registry
