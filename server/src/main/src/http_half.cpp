#include "harborvale/server/http_half.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "harborvale/crypto/jwt.hpp"
#include "harborvale/nodes/node_database.hpp"
#include "harborvale/nodes/node_routes.hpp"
#include "harborvale/nodes/node_secret_reader.hpp"
#include "harborvale/passwords/password_work.hpp"
#include "harborvale/server_api/serve_requests.hpp"

namespace harborvale::server {
namespace {

// Folders made here are the owner's only, as the database in them holds
// password hashes; folders that exist are left as they are.
std::expected<void, std::string> create_db_directory(const std::string& db_path) {
  const std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
  if (parent.empty()) return {};
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto folder = parent; !folder.empty() && !std::filesystem::exists(folder, ec); folder = folder.parent_path()) {
    missing.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      break;
    }
  }
  if (!ec) std::filesystem::create_directories(parent, ec);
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
  auto db = nodes::NodeDatabase::open(settings.db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto secrets = nodes::NodeSecretReader::open(settings.db_path);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  admission.set_node_secret_lookup(
      [reader = std::move(*secrets)](std::uint64_t remote_id) { return reader->bound_secret(remote_id); });

  nodes::NodeRouteTools nodes{base::unix_ms_now, {}};
  const passwords::PasswordHasher passwords = passwords::argon2_hasher();
  passwords::GuessLimits guesses;
  server_api::CreationLimits creations;
  const crypto::JwtKeys tokens = crypto::JwtKeys::from_secret(crypto::load_jwt_secret(settings.jwt_secret));
  server_api::Services services{state,     *db, nodes,  admission,       guesses,
                                creations, tokens,         settings.update, passwords};

  fmt::print("Harborvale Server listening on http://{}\n", address);
  std::fflush(stdout);
  server_api::serve_requests(**server, services);
  return {};
}

std::string run_http_half(const ServerSettings& settings, admission::Admission& admission,
                          std::size_t max_connections) {
  auto result = run_http_server(settings, admission, max_connections);
  if (!result) return fmt::format("server failed: {}", result.error());
  return "HTTP half failed: serving stopped";
}

}  // namespace harborvale::server
