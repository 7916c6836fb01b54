/*
 * Brings the HTTP half up and runs it. It binds the listener with its connection caps, canned
 * overload answers and a rate-limited log of failed sends, then builds the application state,
 * opens the node database and a separate secret reader, and hands that reader to admission.
 * Finally it serves on the calling thread. Any step that fails returns its error text instead.
 * run_http_half turns both a failure and the end of serving into the half's failure line.
 */
#include "harborvale/server/http_half.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "harborvale/crypto/jwt.hpp"
#include "harborvale/logging/source_lines.hpp"
#include "harborvale/nodes/node_database.hpp"
#include "harborvale/nodes/node_routes.hpp"
#include "harborvale/nodes/node_secret_reader.hpp"
#include "harborvale/passwords/password_work.hpp"
#include "harborvale/server_api/responses.hpp"
#include "harborvale/server_api/serve_requests.hpp"

namespace harborvale::server {
namespace {

// The folders made here are the owner's only through the process's file mode
// creation mask, as are the database and its journal files.
std::expected<void, std::string> create_db_directory(const std::string& db_path) {
  // For "./data/harborvale.sqlite3" the parent is "./data". For a bare file name such as
  // "x.sqlite3" it is empty, and no folder is made.
  const std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  // The error_code overload reports failure through `ec` instead of throwing. A folder that
  // already exists is not an error.
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("failed to create db directory {}: {}", parent.string(), ec.message()));
  return {};
}

}  // namespace

std::expected<void, std::string> run_http_server(const ServerSettings& settings, admission::Admission& admission,
                                                 std::size_t max_connections, std::size_t reserved_descriptors) {
  const std::string& address = settings.http_bind;
  http::HttpServerOptions options;
  options.max_connections = max_connections;
  options.reserved_descriptors = reserved_descriptors;
  // Where the descriptor limit lowers the cap, one address still takes at most a quarter of it.
  options.max_connections_per_address =
      std::min(http::kMaxHttpConnectionsPerAddress, std::max<std::size_t>(1, max_connections / 4));
  options.slow_body_answer = server_api::slow_body();
  options.body_room_answer = server_api::no_room_for_body(http::kBodyRoomRetryAfter);
  options.too_many_connections_answer = server_api::too_many_connections();
  options.trusted_proxies = settings.trusted_proxies;
  // A client resetting its connections in a loop must not flood the console.
  auto send_failures = std::make_shared<logging::SourceLines>(
      [](std::string_view line) {
        // Runs on a library thread: a console that cannot be written is ignored.
        try {
          fmt::print(stderr, "{}\n", line);
          std::fflush(stderr);
        } catch (...) {
        }
      },
      [](std::optional<std::string_view> client, std::size_t left_out) {
        return client ? fmt::format("failed to send response: {} more from {} not shown", left_out, *client)
                      : fmt::format("failed to send response: {} more from other addresses not shown", left_out);
      },
      logging::SourceLines::Limits{});
  options.on_send_failure = [send_failures](std::string_view client, std::string_view error) {
    send_failures->print(client, fmt::format("failed to send response: {}", error));
  };
  // Binding comes before anything else, so a bind error returns before the database folder or
  // files are made.
  auto server = http::HttpServer::bind(address, std::move(options));
  if (!server) return std::unexpected(fmt::format("bind error on {}: {}", address, server.error()));

  accounts::AppState state = accounts::AppState::new_state();

  // The folder must exist before the database can be opened inside it.
  if (auto made = create_db_directory(settings.db_path); !made) return made;
  auto db = nodes::NodeDatabase::open(settings.db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  // A second handle on the same file. It is moved into the lookup that admission calls, which is
  // shared with the relay half, so those lookups use this reader and not `db`.
  auto secrets = nodes::NodeSecretReader::open(settings.db_path);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  admission.set_node_secret_lookup(
      [reader = std::move(*secrets)](std::uint64_t remote_id) { return reader->bound_secret(remote_id); });

  nodes::NodeRouteTools nodes{base::unix_ms_now, {}};
  const passwords::PasswordHasher passwords = passwords::argon2_hasher();
  passwords::GuessLimits guesses;
  server_api::CreationLimits creations;
  const crypto::JwtKeys tokens = crypto::JwtKeys::from_secret(crypto::load_jwt_secret(settings.jwt_secret));
  // Services holds references to the locals above. They stay alive until serve_requests returns.
  server_api::Services services{state,     *db, nodes,  admission,       guesses,
                                creations, tokens,         settings.update, passwords};

  fmt::print("Harborvale Server listening on http://{}\n", address);
  std::fflush(stdout);
  // Blocks on this thread for as long as serving lasts. Reaching the return below only means the
  // loop ended.
  server_api::serve_requests(**server, services);
  return {};
}

std::string run_http_half(const ServerSettings& settings, admission::Admission& admission,
                          std::size_t max_connections, std::size_t reserved_descriptors) {
  auto result = run_http_server(settings, admission, max_connections, reserved_descriptors);
  if (!result) return fmt::format("server failed: {}", result.error());
  // A normal end of serving is still reported as a failure, because the half is meant never to
  // stop.
  return "HTTP half failed: serving stopped";
}

}  // namespace harborvale::server
