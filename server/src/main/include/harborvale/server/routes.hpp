#pragma once

// Routing of one HTTP request to its answer. Runs on the HTTP thread only.

#include <expected>

#include "harborvale/accounts/app_state.hpp"
#include "harborvale/admission/admission.hpp"
#include "harborvale/api/service_bodies.hpp"
#include "harborvale/http/http_server.hpp"
#include "harborvale/registry/node_database.hpp"
#include "harborvale/server/guess_limits.hpp"

namespace harborvale::server {

// The registry lock was found poisoned: the request goes unanswered and the
// HTTP half stops.
struct RegistryLockFailed {};

// What the routes work on, lent to them for one request at a time.
struct Services {
  accounts::AppState& state;
  registry::NodeRegistry& registry;
  admission::Admission& admission;
  GuessLimits& guesses;
};

// Chooses the route by method and exact target, reads a POST route's body,
// and builds the answer. A node route holds the registry lock only while its
// answer is built.
std::expected<http::Answer, RegistryLockFailed> route_request(http::Request& request, Services& services);

// The update manifest as the environment describes it at this moment.
api::UpdateManifestResponse current_update_manifest();

}  // namespace harborvale::server
