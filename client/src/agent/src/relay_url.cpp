#include "harborvale/agent/relay_url.hpp"

#include <fmt/format.h>



namespace harborvale::agent {
namespace {

std::string_view strip_repeated(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

std::string relay_url_for_server(std::string_view server_url, std::optional<std::string_view> configured_relay_url) {
  if (configured_relay_url) return std::string(*configured_relay_url);
  if (server_url == kBuiltInApiEndpoint) return std::string(kBuiltInRelayEndpoint);
  // The derived relay is always plain ws on port 7879 of the API's host: the
  // scheme prefixes go (case-sensitively, however often repeated), and
  // everything from the first ':' on, port and path alike.
  std::string_view host = strip_repeated(strip_repeated(server_url, "https://"), "http://");
  host = host.substr(0, host.find(':'));
  return fmt::format("ws://{}:7879/v1/relay", host);
}

// The secret and the ticket are URL-safe Base64 and go into the query as they are.
std::string host_relay_url(std::string_view server_url, std::optional<std::string_view> configured_relay_url,
                           std::uint64_t remote_id, std::string_view node_secret) {
  return fmt::format("{}?role=host&remote_id={}&node_secret={}", relay_url_for_server(server_url, configured_relay_url),
                     remote_id, node_secret);
}

std::string viewer_relay_url(std::string_view server_url, std::optional<std::string_view> configured_relay_url,
                             std::uint64_t remote_id, std::string_view session_code) {
  return fmt::format("{}?role=client&remote_id={}&session={}", relay_url_for_server(server_url, configured_relay_url),
                     remote_id, session_code);
}

}  // namespace harborvale::agent
