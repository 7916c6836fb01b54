/*
 * Implements the commands that call the server's node and user endpoints: connect-id, status-id
 * and register-user. Each one reads all of its arguments first and makes one HTTP call through
 * server_calls. It prints the answer's fields only after the call succeeds, so a failure leaves
 * standard output empty. connect-id alone touches the local profile, which supplies the source
 * remote ID.
 */
#include "commands.hpp"

#include <harborvale/profile/profile.hpp>
#include <harborvale/server_calls/server_calls.hpp>

#include <fmt/format.h>

namespace harborvale::cli {

CommandResult connect_id(const CommandContext& context, Arguments& args) {
  const auto target = args.number("target_remote_id");
  if (!target) return std::unexpected(target.error());
  // The password is optional. When it is absent the request carries none; when it is present, even
  // as an empty string, it is sent as given.
  const auto password = args.next();
  // The profile is read only after the target ID has been parsed, so a bad target stops the
  // command before any profile step.
  const auto node = profile::load_or_create_profile();
  if (!node) return std::unexpected(node.error());

  api::NodeConnectHttpRequest body;
  body.source_remote_id = node->remote_id;
  body.target_remote_id = *target;
  if (password) body.password = std::string(*password);
  const auto answer = server_calls::post_node_connect(fmt::format("{}/v1/nodes/connect", context.server_url), body);
  if (!answer) return std::unexpected(answer.error());

  fmt::print("Conexao: {}\nOrigem: {}\nDestino: {}\nSenha exigida: {}\nMensagem: {}\n",
             answer->connected ? "ok" : "falhou", answer->source_remote_id, answer->target_remote_id,
             answer->requires_password, answer->message);
  // This line is printed only when the server sent a session code.
  if (answer->session_code) fmt::print("Session code: {}\n", *answer->session_code);
  return {};
}

CommandResult status_id(const CommandContext& context, Arguments& args) {
  const auto target = args.number("target_remote_id");
  if (!target) return std::unexpected(target.error());
  // A plain GET with no body and no token, where the target is part of the path, e.g. target 42
  // gives "{server}/v1/nodes/status/42".
  const auto answer = server_calls::get_json<api::NodeStatusHttpResponse>(
      fmt::format("{}/v1/nodes/status/{}", context.server_url, *target));
  if (!answer) return std::unexpected(answer.error());

  fmt::print("ID: {}\nNome: {}\nOnline: {}\nSenha obrigatoria: {}\nUltimo heartbeat: {}\n", answer->remote_id,
             answer->display_name, answer->online ? "sim" : "nao", answer->require_password ? "sim" : "nao",
             answer->last_seen_unix_ms);
  return {};
}

CommandResult register_user(const CommandContext& context, Arguments& args) {
  auto email = args.text("missing <email>");
  if (!email) return std::unexpected(email.error());
  auto password = args.text("missing <password>");
  if (!password) return std::unexpected(password.error());
  const auto answer = server_calls::post_register_user(fmt::format("{}/v1/users/register", context.server_url),
                                                     {std::move(*email), std::move(*password)});
  if (!answer) return std::unexpected(answer.error());
  // Prints the user ID and email as the server returned them, not as they were typed.
  fmt::print("user registered: id={}, email={}\n", answer->user_id, answer->email);
  return {};
}

}  // namespace harborvale::cli
