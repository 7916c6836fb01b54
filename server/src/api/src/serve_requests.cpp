#include "harborvale/server_api/serve_requests.hpp"

#include <utility>

namespace harborvale::server_api {

std::expected<void, std::string> serve_requests(http::HttpServer& server, Services& services) {
  while (auto request = server.next_request()) {
    auto answer = route_request(*request, services);
    if (!answer) return std::unexpected(std::string("node registry lock failed"));
    // Written by the connection while the next request is handled; a failure
    // is reported through the server's send-failure callback.
    (void)request->respond(std::move(*answer));
  }
  return {};
}

}  // namespace harborvale::server_api
