#include "harborvale/nodes/node_routes.hpp"

#include <fmt/format.h>

#include <utility>

#include "harborvale/addresses/customer_key.hpp"
#include "harborvale/base/text.hpp"

namespace harborvale::nodes {
namespace {

// Request bodies are valid UTF-8 by the time they get here: every byte that
// does not continue a sequence starts a character.
std::size_t character_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char byte : utf8) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

std::unexpected<api::RouteError> route_error(std::uint16_t status, std::string message) {
  return std::unexpected(api::RouteError{status, std::move(message)});
}

std::unexpected<api::RouteError> ticket_refused(const admission::TicketRefusal& refusal) {
  api::RouteError error =
      refusal.kind == admission::TicketRefusal::Kind::ClientFull ? kTooManyTickets : kTicketStoreFull;
  error.retry_after = refusal.retry_after;
  return std::unexpected(std::move(error));
}

std::unexpected<api::RouteError> too_many_new_ids(std::uint64_t wait_ms) {
  api::RouteError error = kTooManyNewIds;
  error.retry_after = std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(wait_ms));
  return std::unexpected(std::move(error));
}

// Checked before any password is hashed or verified.
bool too_long(const std::string& password) { return password.size() > passwords::kMaxPasswordBytes; }
const api::RouteError kPasswordTooLong{400, "password too long"};

}  // namespace

std::expected<api::NodeRegisterHttpResponse, api::RouteError> handle_node_register(
    NodeDatabase& db, NodeRouteTools& tools, admission::Admission& admission,
    const api::NodeRegisterHttpRequest& request, std::string_view client_key, passwords::PasswordWork& passwords) {
  if (request.remote_id == 0) return route_error(400, "remote_id must be > 0");
  if (request.require_password) {
    if (!request.password) return route_error(400, "password is required when require_password=true");
    if (base::is_blank(*request.password)) return route_error(400, "password cannot be empty");
    if (too_long(*request.password)) return std::unexpected(kPasswordTooLong);
  }

  // Checked before any password is hashed: a stranger costs no Argon2 run.
  std::optional<crypto::Sha256Digest> secret;
  if (request.node_secret) {
    secret = crypto::node_secret_digest(*request.node_secret);
    if (!secret) return route_error(400, "invalid node_secret");
  }
  auto bound = db.read_node_secret_hash(request.remote_id);
  if (!bound && !bound.error().not_found) {
    return route_error(400, fmt::format("failed to persist node: {}", bound.error().message));
  }
  const bool is_bound = bound && bound->has_value();
  const bool creates = !bound && bound.error().not_found;
  // An ID whose row made room stays bound: only its own node takes it back.
  std::optional<crypto::Sha256Digest> retired;
  if (creates) {
    auto kept = db.read_retired_binding(request.remote_id);
    if (!kept) return route_error(400, fmt::format("failed to persist node: {}", kept.error()));
    retired = *kept;
  }
  const std::optional<crypto::Sha256Digest> binding = is_bound ? *bound : retired;
  if (binding && (!secret || !crypto::digests_equal(*binding, *secret))) {
    return route_error(403, "node secret mismatch");
  }
  if (request.display_name && character_count(*request.display_name) > kMaxDisplayNameChars) {
    return route_error(400, "display_name too long");
  }
  // Checked before any password is hashed, and again when the row is written.
  // A node taking its own ID back adds nothing: it counts for no customer.
  const std::uint64_t now = tools.clock();
  std::optional<std::string> adder;
  if (creates && !retired) adder = addresses::customer_key(client_key);
  if (creates && !db.has_room_for_new_row(now)) return std::unexpected(kRegistryFull);
  if (adder) {
    if (auto wait = db.customer_wait_ms(*adder, now)) return too_many_new_ids(*wait);
  }

  // A protected row that no secret has claimed yet is its node's until
  // someone proves to be that node by its password.
  std::optional<std::string> proven_hash;
  if (bound && !is_bound) {
    auto current = db.read_connect_row(request.remote_id);
    if (!current) return route_error(400, fmt::format("failed to persist node: {}", current.error().message));
    if (current->password_hash) {
      if (!request.password) return std::unexpected(kCurrentPasswordRequired);
      if (too_long(*request.password)) return std::unexpected(kPasswordTooLong);
      auto matches = passwords.verify(*request.password, *current->password_hash);
      if (!matches) return std::unexpected(kPasswordPending);
      if (!*matches || !**matches) return std::unexpected(kCurrentPasswordRequired);
      proven_hash = std::move(current->password_hash);
    }
  }

  NodeRow row;
  row.remote_id = request.remote_id;
  row.last_seen_unix_ms = now;
  row.display_name = request.display_name ? *request.display_name : fmt::format("Harborvale-{}", request.remote_id);
  row.require_password = request.require_password;
  if (request.require_password) {
    // A heartbeat with the unchanged password keeps the hash made last time.
    // So does one that has just proven the stored one.
    row.password_hash = proven_hash ? proven_hash
                                    : tools.recent_passwords.stored_hash_for(request.remote_id, *request.password);
    if (!row.password_hash) {
      // A node that proved its bound secret is not guessing: its run (after a
      // restart, or for a new password) is not its address's to pay for.
      if (is_bound) passwords.for_proven_node(request.remote_id);
      auto hash = passwords.hash(*request.password);
      if (!hash) return std::unexpected(kPasswordPending);
      if (!*hash) return route_error(400, fmt::format("password hash failed: {}", hash->error()));
      row.password_hash = std::move(**hash);
    }
  }
  if (creates) {
    if (auto stored = db.insert_node(row, secret, adder); !stored) {
      if (stored.error().registry_full) return std::unexpected(kRegistryFull);
      if (stored.error().customer_wait_ms) return too_many_new_ids(*stored.error().customer_wait_ms);
      return route_error(400, fmt::format("failed to persist node: {}", stored.error().message));
    }
  } else if (auto stored = db.upsert_node(row, is_bound ? std::nullopt : secret); !stored) {
    return route_error(400, fmt::format("failed to persist node: {}", stored.error()));
  }
  if (request.require_password) {
    tools.recent_passwords.remember(request.remote_id, *request.password, *row.password_hash);
  } else {
    tools.recent_passwords.forget(request.remote_id);
  }
  if (secret) admission.remember_node_secret(request.remote_id, *secret);
  return api::NodeRegisterHttpResponse{request.remote_id, true};
}

bool is_new_remote_id(NodeDatabase& db, std::uint64_t remote_id) {
  const auto bound = db.read_node_secret_hash(remote_id);
  return !bound && bound.error().not_found;
}

bool needs_password_proof(NodeDatabase& db, std::uint64_t remote_id) {
  const auto bound = db.read_node_secret_hash(remote_id);
  if (!bound || bound->has_value()) return false;
  const auto row = db.read_connect_row(remote_id);
  return row && row->password_hash.has_value();
}

std::expected<api::NodeConnectHttpResponse, api::RouteError> handle_node_connect(
    NodeDatabase& db, const NodeRouteTools& tools, admission::Admission& admission,
    const api::NodeConnectHttpRequest& request, std::string_view client_key, passwords::PasswordWork& passwords) {
  if (request.source_remote_id == 0 || request.target_remote_id == 0) {
    return route_error(400, "source_remote_id and target_remote_id must be > 0");
  }
  // A client that could not be given a ticket costs no lookup and no Argon2 run.
  if (auto refused = admission.ticket_refusal(client_key)) return ticket_refused(*refused);
  auto row = db.read_connect_row(request.target_remote_id);
  if (!row) {
    if (row.error().not_found) return route_error(404, "target remote id not found");
    return route_error(500, fmt::format("node lookup failed: {}", row.error().message));
  }
  if (!is_node_online(row->last_seen_unix_ms, tools.clock())) return route_error(409, "target is offline");

  if (row->require_password) {
    if (!request.password) return route_error(401, "password is required");
    if (!row->password_hash) return route_error(500, "target password hash missing");
    if (too_long(*request.password)) return std::unexpected(kPasswordTooLong);
    auto matches = passwords.verify(*request.password, *row->password_hash);
    if (!matches) return std::unexpected(kPasswordPending);
    if (!*matches) return route_error(500, fmt::format("password verification failed: {}", matches->error()));
    if (!**matches) return route_error(401, "invalid password");
  }

  api::NodeConnectHttpResponse answer;
  answer.source_remote_id = request.source_remote_id;
  answer.target_remote_id = request.target_remote_id;
  answer.requires_password = row->require_password;
  auto ticket = admission.issue_ticket(request.target_remote_id, client_key);
  if (!ticket) return ticket_refused(ticket.error());
  answer.session_code = std::move(*ticket);
  return answer;
}

std::expected<api::NodeStatusHttpResponse, api::RouteError> handle_node_status(NodeDatabase& db,
                                                                               const NodeRouteTools& tools,
                                                                               std::uint64_t remote_id) {
  auto row = db.read_status_row(remote_id);
  if (!row) return route_error(404, "remote id not found");
  return api::NodeStatusHttpResponse{remote_id, is_node_online(row->last_seen_unix_ms, tools.clock()),
                                     std::move(row->display_name), row->require_password, row->last_seen_unix_ms};
}

}  // namespace harborvale::nodes
