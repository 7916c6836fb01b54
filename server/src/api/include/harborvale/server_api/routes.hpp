#pragma once

// Routing of one HTTP request to its answer. Runs on the HTTP thread only.

#include "harborvale/accounts/app_state.hpp"
#include "harborvale/admission/admission.hpp"
#include "harborvale/crypto/jwt.hpp"
#include "harborvale/http/http_server.hpp"
#include "harborvale/nodes/node_database.hpp"
#include "harborvale/nodes/node_routes.hpp"
#include "harborvale/passwords/guess_limits.hpp"
#include "harborvale/passwords/password_work.hpp"
#include "harborvale/server_api/creation_limits.hpp"
#include "harborvale/server_api/update_manifest.hpp"

namespace harborvale::server_api {

// What the routes work on, lent to them for one request at a time.
struct Services {
  accounts::AppState& state;
  nodes::NodeDatabase& registry;
  nodes::NodeRouteTools& nodes;
  admission::Admission& admission;
  passwords::GuessLimits& guesses;
  CreationLimits& creations;
  const crypto::JwtKeys& tokens;
  const UpdateSettings& update;
  // What the password pool runs.
  const passwords::PasswordHasher& passwords;
};

// Chooses the route by method and exact target, reads a POST route's body,
// and builds the answer. A route that needs a password outcome missing from
// `passwords` changes nothing, and its answer is void while
// `passwords.missing()` is set: the request is routed again once that
// outcome is in.
http::Answer route_request(http::Request& request, Services& services, passwords::PasswordWork& passwords);

}  // namespace harborvale::server_api
