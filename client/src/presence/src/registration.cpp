/*
 * Builds a node's registration body from its profile and posts it to the server's node
 * registration path.
 */
#include <harborvale/presence/presence.hpp>

#include <fmt/format.h>

namespace harborvale::presence {

// Only the identity and password settings are copied; recent peers and favourites stay local.
api::NodeRegisterHttpRequest registration_body(const profile::LocalNodeProfile& node) {
  api::NodeRegisterHttpRequest body;
  body.remote_id = node.remote_id;
  body.display_name = node.display_name;
  body.require_password = node.require_password;
  body.password = node.password;
  body.node_secret = node.node_secret;
  return body;
}

server_calls::Result<api::NodeRegisterHttpResponse> send_registration(std::string_view server_url,
                                                                    const profile::LocalNodeProfile& node) {
  // The path is appended to server_url as given, with no slash added or removed.
  return server_calls::post_node_register(fmt::format("{}/v1/nodes/register", server_url), registration_body(node));
}

}  // namespace harborvale::presence
