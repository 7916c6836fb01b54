#include "harborvale/server/http_half.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "harborvale/crypto/jwt.hpp"
#include "harborvale/registry/node_database.hpp"
#include "harborvale/application/password_work.hpp"
#include "harborvale/server_api/node_routes.hpp"
#include "harborvale/server_api/serve_requests.hpp"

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

std::expected<void, std::string> run_http_server(const ServerSettings& settings, admission::Admission& admission,
                                                 std::size_t max_connections) {
  const std::string& address = settings.http_bind;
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

  if (auto made = create_db_directory(settings.db_path); !made) return made;
  auto db = registry::NodeDatabase::open(settings.db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto loaded = server_api::load_bound_secrets(*db, admission); !loaded) {
    return std::unexpected(fmt::format("failed to load node secrets: {}", loaded.error()));
  }
  auto node_registry = std::make_shared<registry::NodeRegistry>(std::move(*db));

  server_api::NodeRouteTools nodes{base::unix_ms_now, {}};
  const application::PasswordHasher passwords = application::argon2_hasher();
  server_api::GuessLimits guesses;
  const crypto::JwtKeys tokens = crypto::JwtKeys::from_secret(crypto::load_jwt_secret(settings.jwt_secret));
  server_api::Services services{state, *node_registry, nodes, admission, guesses, tokens, settings.update, passwords};

  fmt::print("Harborvale Server listening on http://{}\n", address);
  std::fflush(stdout);
  return server_api::serve_requests(**server, services);
}

void run_http_thread(const ServerSettings& settings, std::shared_ptr<admission::Admission> admission,
                     std::size_t max_connections) {
  auto result = run_http_server(settings, *admission, max_connections);
  if (!result) {
    fmt::print(stderr, "server failed: {}\n", result.error());
    // The relay half is still running on other threads: end the process
    // without running static destructors under its feet.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace harborvale::server
