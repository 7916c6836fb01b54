/*
 * Implements the commands that each send one control request to the server and print its answer.
 * Each command reads its arguments in order through Arguments and builds a
 * protocol::ControlRequest. It then hands the request to send_control, which wraps it with the
 * owner user ID, posts it to "{server}/v1/control" and prints the answer's debug form under a
 * label. Commands that send an owner and one identifier share send_for_identifier. Login sends
 * owner 0; login and send-input go without the access token.
 */
#include "commands.hpp"

#include <harborvale/base/clock.hpp>
#include <harborvale/protocol/messages.hpp>
#include <harborvale/server_calls/server_calls.hpp>

#include <fmt/format.h>

namespace harborvale::cli {
namespace {

// Chooses whether send_control attaches the access token. Only login and send-input pass None.
enum class Credentials { None, AccessToken };

// Sends one control request and prints "<label>: <debug form of the answer>".
// Requests made for a signed-in user carry `HARBORVALE_ACCESS_TOKEN` (the token
// that login prints) when it is set.
CommandResult send_control(const CommandContext& context, std::uint64_t owner, protocol::ControlRequest request,
                           std::string_view label, Credentials credentials) {
  // The token stays absent when the setting is unset or the command passes None. The view points
  // into `context`, which outlives the call.
  std::optional<std::string_view> token;
  if (credentials == Credentials::AccessToken && context.access_token) token = *context.access_token;
  api::ControlHttpRequest body{owner, std::move(request)};
  const auto answer = server_calls::post_control(fmt::format("{}/v1/control", context.server_url), body, token);
  // A failed call ends the command before anything is printed, so no partial answer reaches
  // standard output.
  if (!answer) return std::unexpected(answer.error());
  fmt::print("{}: {}\n", label, protocol::debug_string(answer->response));
  return {};
}

// Id::create decides whether the text is valid. A missing argument gives `missing`, and a refused
// one gives the fixed `invalid` text, dropping create's own error.
template <typename Id>
std::expected<Id, std::string> identifier(Arguments& args, std::string_view missing, std::string_view invalid) {
  auto text = args.text(missing);
  if (!text) return std::unexpected(text.error());
  auto id = Id::create(std::move(*text));
  if (!id) return std::unexpected(std::string(invalid));
  return std::move(*id);
}

// The commands that send the owner and one identifier, for a signed-in user.
template <typename Id, typename Request>
CommandResult send_for_identifier(const CommandContext& context, Arguments& args, std::string_view missing,
                                  std::string_view invalid, std::string_view label) {
  // The owner is read first, then the identifier, in the order the help text lists them. A bad
  // owner stops before the identifier is read.
  const auto owner = args.number("owner_user_id");
  if (!owner) return std::unexpected(owner.error());
  auto id = identifier<Id>(args, missing, invalid);
  if (!id) return std::unexpected(id.error());
  return send_control(context, *owner, Request{std::move(*id)}, label, Credentials::AccessToken);
}

}  // namespace

CommandResult login(const CommandContext& context, Arguments& args) {
  // Email and password are passed to the server unchecked, and no token is attached because the
  // user is not yet signed in.
  auto email = args.text("missing <email>");
  if (!email) return std::unexpected(email.error());
  auto password = args.text("missing <password>");
  if (!password) return std::unexpected(password.error());
  return send_control(context, 0, protocol::ControlRequest::Login{std::move(*email), std::move(*password)},
                      "login response", Credentials::None);
}

CommandResult register_device(const CommandContext& context, Arguments& args) {
  const auto owner = args.number("owner_user_id");
  if (!owner) return std::unexpected(owner.error());
  auto device_name = args.text("missing <device_name>");
  if (!device_name) return std::unexpected(device_name.error());
  auto hostname = args.text("missing <hostname>");
  if (!hostname) return std::unexpected(hostname.error());
  // Only the device name and host name come from the command line; every other field is a fixed
  // value. create can still refuse the names, which gives "fingerprint error: " plus its reason.
  auto fingerprint = protocol::DeviceFingerprint::create(
      std::move(*device_name), std::move(*hostname), protocol::OperatingSystem::Windows,
      protocol::PlatformArchitecture::X86_64, 8192, "Generic CPU", "0.1.0", protocol::ScreenMetrics{1920, 1080, 100});
  if (!fingerprint) return std::unexpected(fmt::format("fingerprint error: {}", fingerprint.error()));
  return send_control(context, *owner, protocol::ControlRequest::RegisterDevice{std::move(*fingerprint)},
                      "register-device response", Credentials::AccessToken);
}

CommandResult open_session(const CommandContext& context, Arguments& args) {
  return send_for_identifier<protocol::DeviceId, protocol::ControlRequest::OpenSession>(
      context, args, "missing <device_id>", "invalid device_id format", "open-session response");
}

CommandResult close_session(const CommandContext& context, Arguments& args) {
  return send_for_identifier<protocol::SessionId, protocol::ControlRequest::CloseSession>(
      context, args, "missing <session_id>", "invalid session_id format", "close-session response");
}

CommandResult heartbeat(const CommandContext& context, Arguments& args) {
  const auto owner = args.number("owner_user_id");
  if (!owner) return std::unexpected(owner.error());
  // The timestamp is taken before the device ID is read, so a refused ID leaves it unused.
  const std::uint64_t now = base::unix_ms_now();
  auto device = identifier<protocol::DeviceId>(args, "missing <device_id>", "invalid device_id format");
  if (!device) return std::unexpected(device.error());
  return send_control(context, *owner, protocol::ControlRequest::Heartbeat{std::move(*device), now},
                      "heartbeat response", Credentials::AccessToken);
}

// Reads only the owner. The request is always the same MoveMouse with values 100 and 200, sent
// without the access token.
CommandResult send_input(const CommandContext& context, Arguments& args) {
  const auto owner = args.number("owner_user_id");
  if (!owner) return std::unexpected(owner.error());
  // Built in place: moving a temporary input message into the request makes
  // g++ 12 warn about the text alternative it cannot hold here.
  protocol::ControlRequest request(std::in_place_type<protocol::InputMessage>,
                                   protocol::InputMessage::MoveMouse{100, 200});
  return send_control(context, *owner, std::move(request), "input response", Credentials::None);
}

}  // namespace harborvale::cli
