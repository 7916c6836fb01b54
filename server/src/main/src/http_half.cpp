#include "harborvale/server/http_half.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "harborvale/base/clock.hpp"
#include "harborvale/registry/argon2_passwords.hpp"
#include "harborvale/registry/node_routes.hpp"
#include "harborvale/server/routes.hpp"
#include "harborvale/server/settings.hpp"

namespace harborvale::server {
namespace {

std::expected<void, std::string> create_db_directory(const std::string& db_path) {
  const std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("failed to create db directory {}: {}", parent.string(), ec.message()));
  return {};
}

}  // namespace

std::expected<void, std::string> serve_requests(http::HttpServer& server, accounts::AppState& state,
                                                registry::NodeRegistry& registry, admission::Admission& admission) {
  GuessLimits guesses;
  Services services{state, registry, admission, guesses};
  while (auto request = server.next_request()) {
    auto answer = route_request(*request, services);
    if (!answer) return std::unexpected(std::string("node registry lock failed"));
    // Written by the connection while the next request is handled; a failure
    // is reported through the server's send-failure callback.
    (void)request->respond(std::move(*answer));
  }
  return {};
}

std::expected<void, std::string> run_http_server(admission::Admission& admission, std::size_t max_connections) {
  const std::string address = setting("HARBORVALE_SERVER_BIND", "0.0.0.0:7878");
  http::HttpServerOptions options;
  options.max_connections = max_connections;
  options.on_send_failure = [](std::string_view error) {
    // Runs on a library thread: a console that cannot be written is ignored.
    try {
      fmt::print(stderr, "failed to send response: {}\n", error);
      std::fflush(stderr);
    } catch (...) {
    }
  };
  auto server = http::HttpServer::bind(address, std::move(options));
  if (!server) return std::unexpected(fmt::format("bind error on {}: {}", address, server.error()));

  accounts::AppState state = accounts::AppState::new_state();

  const std::string db_path = setting("HARBORVALE_DB_PATH", "./data/harborvale.sqlite3");
  if (auto made = create_db_directory(db_path); !made) return made;
  auto db = registry::NodeDatabase::open(db_path, registry::argon2_node_passwords(), base::unix_ms_now);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto loaded = registry::load_bound_secrets(*db, admission); !loaded) {
    return std::unexpected(fmt::format("failed to load node secrets: {}", loaded.error()));
  }
  auto node_registry = std::make_shared<registry::NodeRegistry>(std::move(*db));

  fmt::print("Harborvale Server listening on http://{}\n", address);
  std::fflush(stdout);
  return serve_requests(**server, state, *node_registry, admission);
}

void run_http_thread(std::shared_ptr<admission::Admission> admission, std::size_t max_connections) {
  auto result = run_http_server(*admission, max_connections);
  if (!result) {
    fmt::print(stderr, "server failed: {}\n", result.error());
    // The relay half is still running on other threads: end the process
    // without running static destructors under its feet.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace harborvale::server
