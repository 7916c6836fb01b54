/*
 * Implements the commands that read or change the local node profile; none of them makes a network
 * call. Changes go through update_profile, which loads or creates the profile, applies one edit
 * and saves it. It hands back the saved copy, so the printed remote ID is the one just written.
 * Text arguments are checked by non_blank before the profile is loaded.
 */
#include "commands.hpp"

#include <harborvale/base/text.hpp>
#include <harborvale/profile/profile.hpp>

#include <fmt/format.h>

namespace harborvale::cli {
namespace {

std::string_view yes_no(bool value) { return value ? "sim" : "nao"; }

// Loads the profile, lets `change` edit it, saves it and returns it as saved.
template <typename Change>
std::expected<profile::LocalNodeProfile, std::string> update_profile(Change&& change) {
  auto node = profile::load_or_create_profile();
  // A load failure is passed on as it is, with no edit and no save.
  if (!node) return node;
  change(*node);
  // On a failed save the edited copy is dropped and only the error returns, so nothing is printed.
  if (auto saved = profile::save_profile(*node); !saved) return std::unexpected(saved.error());
  return node;
}

// A text argument that must hold more than white space; checked before the
// profile is touched, so a refused value creates no profile file.
std::expected<std::string, std::string> non_blank(Arguments& args, std::string_view missing, std::string_view empty) {
  auto text = args.text(missing);
  // A missing argument keeps the `missing` text; only a present but blank one becomes `empty`.
  if (text && base::is_blank(*text)) return std::unexpected(std::string(empty));
  return text;
}

}  // namespace

// Only reads the profile, but loading may still create one on the first run.
CommandResult show_id(const CommandContext&, Arguments&) {
  const auto node = profile::load_or_create_profile();
  if (!node) return std::unexpected(node.error());
  fmt::print("Seu ID remoto: {}\nNome: {}\nSenha obrigatoria: {}\n", node->remote_id, node->display_name,
             yes_no(node->require_password));
  return {};
}

CommandResult set_password(const CommandContext&, Arguments& args) {
  auto password = non_blank(args, "missing <password>", "password cannot be empty");
  if (!password) return std::unexpected(password.error());
  const auto node = update_profile([&](profile::LocalNodeProfile& p) {
    // Setting a password also turns the requirement on.
    p.require_password = true;
    p.password = std::move(*password);
  });
  if (!node) return std::unexpected(node.error());
  fmt::print("Senha definida para o ID {}\n", node->remote_id);
  return {};
}

CommandResult disable_password(const CommandContext&, Arguments&) {
  const auto node = update_profile([](profile::LocalNodeProfile& p) {
    // Turning the requirement off also drops the stored password, so re-enabling it takes a new
    // one through set-password.
    p.require_password = false;
    p.password.reset();
  });
  if (!node) return std::unexpected(node.error());
  fmt::print("Senha desativada para o ID {}\n", node->remote_id);
  return {};
}

CommandResult set_display_name(const CommandContext&, Arguments& args) {
  auto name = non_blank(args, "missing <display_name>", "display_name cannot be empty");
  if (!name) return std::unexpected(name.error());
  // The name is stored exactly as typed, with no trimming.
  const auto node = update_profile([&](profile::LocalNodeProfile& p) { p.display_name = std::move(*name); });
  if (!node) return std::unexpected(node.error());
  fmt::print("Nome atualizado para ID {}\n", node->remote_id);
  return {};
}

}  // namespace harborvale::cli
