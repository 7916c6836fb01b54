#include "harborvale/server_api/routes.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "harborvale/accounts/control.hpp"
#include "harborvale/accounts/users.hpp"
#include "harborvale/api/control_bodies.hpp"
#include "harborvale/base/text.hpp"
#include "harborvale/nodes/node_routes.hpp"
#include "harborvale/server_api/responses.hpp"

namespace harborvale::server_api {
namespace {

constexpr std::string_view kStatusPrefix = "/v1/nodes/status/";

template <class Body>
std::expected<Body, api::RouteError> read_json_body(http::Request& request) {
  auto body = request.read_body();
  if (!body) {
    if (body.error().kind == http::BodyError::Kind::TooLarge) {
      return std::unexpected(api::RouteError{413, "request body too large"});
    }
    return std::unexpected(api::RouteError{400, fmt::format("failed to read request body: {}", body.error().message)});
  }
  if (!base::is_valid_utf8(*body)) {
    return std::unexpected(api::RouteError{400, "failed to read request body: stream did not contain valid UTF-8"});
  }
  auto value = api::read_body<Body>(*body);
  if (!value) return std::unexpected(api::RouteError{400, fmt::format("invalid json body: {}", value.error())});
  return std::move(*value);
}

// The answer refusing an account registration from `address` before any
// work is done for it; nullopt when it may go ahead. Nothing is taken here:
// a password route runs more than once, and only the run that creates counts.
std::optional<http::Answer> refuse_new_account(Services& services, const std::string& address) {
  if (auto wait = services.creations.accounts.wait_for(address)) {
    return too_many_requests("too many new accounts", *wait);
  }
  auto accounts = services.state.store.user_count();
  if (!accounts) return app_error_response(accounts.error());
  if (*accounts >= kMaxAccounts) return json_error(503, "account limit reached");
  return std::nullopt;
}

http::Answer register_user_route(http::Request& request, Services& services, passwords::PasswordWork& passwords) {
  auto body = read_json_body<api::RegisterUserHttpRequest>(request);
  if (!body) return route_error_response(body.error());
  if (auto refused = refuse_new_account(services, request.client_address())) return std::move(*refused);
  auto user = accounts::register_user(services.state, body->email, body->password, passwords);
  if (passwords.missing()) return route_error_response(nodes::kPasswordPending);
  if (!user) return app_error_response(user.error());
  services.creations.accounts.count(request.client_address());
  return json_response(api::RegisterUserHttpResponse{user->id, user->email});
}

// The e-mail a Login guesses at, as the account store keys it; nullopt for
// other requests and for addresses the login itself refuses.
std::optional<std::string> login_subject(const protocol::ControlRequest& request) {
  const auto* login = std::get_if<protocol::ControlRequest::Login>(&request);
  if (login == nullptr) return std::nullopt;
  auto email = accounts::normalize_email(login->email);
  if (!email) return std::nullopt;
  return std::move(*email);
}

http::Answer control_route(http::Request& request, Services& services, passwords::PasswordWork& passwords) {
  auto body = read_json_body<api::ControlHttpRequest>(request);
  if (!body) return route_error_response(body.error());
  if (auto allowed = accounts::authorize_control_request(services.state, services.tokens, body->owner_user_id,
                                                            body->request, request.header("Authorization"));
      !allowed) {
    return app_error_response(allowed.error());
  }
  const auto login = login_subject(body->request);
  if (login) {
    if (auto wait = services.guesses.login.wait_for(*login, request.client_address())) return too_many_attempts(*wait);
    passwords.for_target({passwords::PasswordTarget::Kind::Account, *login});
  }
  auto response = accounts::handle_control_request(services.state, services.tokens, body->owner_user_id,
                                                      std::move(body->request), passwords);
  if (passwords.missing()) return route_error_response(nodes::kPasswordPending);
  if (login) {
    using Kind = accounts::AppError::Kind;
    if (response) {
      services.guesses.login.succeeded(*login, request.client_address());
    } else if (response.error().kind() == Kind::Unauthorized || response.error().kind() == Kind::UserNotFound) {
      services.guesses.login.failed(*login, request.client_address());
    }
  }
  if (!response) return app_error_response(response.error());
  return json_response(api::ControlHttpResponse{std::move(*response)});
}

// Registration, with the creation of new remote IDs limited per address; a
// row that exists already re-registers without limit. Proving the current
// password of a protected row without a secret is a guess at that node like
// a connect, limited alike, and checked again on the pass that has the
// verdict, before the verdict is used: guesses sent together would otherwise
// all be judged.
http::Answer node_register_route(http::Request& request, Services& services, passwords::PasswordWork& passwords) {
  auto body = read_json_body<api::NodeRegisterHttpRequest>(request);
  if (!body) return route_error_response(body.error());
  const std::string& address = request.client_address();
  // Nothing else writes the table between these lookups and the
  // registration, so what they find still holds when it is written; only the
  // pass that creates counts.
  const bool creates = body->remote_id != 0 && nodes::is_new_remote_id(services.registry, body->remote_id);
  if (creates) {
    if (auto wait = services.creations.remote_ids.wait_for(address)) {
      return too_many_requests(nodes::kTooManyNewIds.message, *wait);
    }
  }
  auto& limit = services.guesses.node_connect;
  const std::string target = std::to_string(body->remote_id);
  if (!creates && nodes::needs_password_proof(services.registry, body->remote_id)) {
    if (auto wait = limit.wait_for(target, address)) return too_many_attempts(*wait);
  }
  passwords.for_target({passwords::PasswordTarget::Kind::Node, target});
  auto answer =
      nodes::handle_node_register(services.registry, services.nodes, services.admission, *body, address, passwords);
  if (passwords.missing()) return route_error_response(nodes::kPasswordPending);
  if (!answer) {
    // A stored password that could not be checked counts as not proven.
    if (const auto verdict = passwords.verdict();
        verdict == passwords::PasswordVerdict::WrongPassword || verdict == passwords::PasswordVerdict::CheckFailed) {
      limit.failed(target, address);
    }
    return route_error_response(answer.error());
  }
  if (creates) services.creations.remote_ids.count(address);
  return json_response(*answer);
}

// Connection authorisation, with guessing of node passwords limited by
// target and by address: a caller that must wait is refused before any lookup.
http::Answer node_connect_route(http::Request& request, Services& services, passwords::PasswordWork& passwords) {
  auto body = read_json_body<api::NodeConnectHttpRequest>(request);
  if (!body) return route_error_response(body.error());
  auto& limit = services.guesses.node_connect;
  const std::string target = std::to_string(body->target_remote_id);
  if (auto wait = limit.wait_for(target, request.client_address())) return too_many_attempts(*wait);
  passwords.for_target({passwords::PasswordTarget::Kind::Node, target});
  auto answer = nodes::handle_node_connect(services.registry, services.nodes, services.admission, *body,
                                           request.client_address(), passwords);
  if (passwords.missing()) return route_error_response(nodes::kPasswordPending);
  if (!answer) {
    if (passwords.verdict() == passwords::PasswordVerdict::WrongPassword) limit.failed(target, request.client_address());
    return route_error_response(answer.error());
  }
  limit.succeeded(target, request.client_address());
  return json_response(*answer);
}

std::optional<std::uint64_t> status_route_id(std::string_view target) {
  if (!target.starts_with(kStatusPrefix)) return std::nullopt;
  return base::parse_u64(base::trim(target.substr(kStatusPrefix.size())));
}

}  // namespace

http::Answer route_request(http::Request& request, Services& services, passwords::PasswordWork& passwords) {
  const std::string& method = request.method();
  const std::string& target = request.target();
  if (method == "GET") {
    if (target == "/health") return json_response(api::HealthResponse{});
    if (target == "/v1/update/manifest/windows-x64") return json_response(update_manifest(services.update));
    if (auto remote_id = status_route_id(target)) {
      auto status = nodes::handle_node_status(services.registry, services.nodes, *remote_id);
      if (!status) return route_error_response(status.error());
      return json_response(*status);
    }
  } else if (method == "POST") {
    if (target == "/v1/users/register") return register_user_route(request, services, passwords);
    if (target == "/v1/control") return control_route(request, services, passwords);
    if (target == "/v1/nodes/register") return node_register_route(request, services, passwords);
    if (target == "/v1/nodes/connect") return node_connect_route(request, services, passwords);
  }
  return json_error(404, "route not found");
}

}  // namespace harborvale::server_api
