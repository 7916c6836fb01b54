/*
 * Runs the server program as a child with HTTP and relay bound to port 0 on two loopback addresses
 * and its database inside the given directory, then learns the real ports from the child's
 * listening sockets. Once the ports are known, the other methods build URLs, poll the status
 * endpoint until a node is online, and run the client program to get a session code.
 * daemon_remote_id reads the id a daemon prints.
 */
#include "harborvale/test_support/local_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harborvale/api/body_json.hpp"
#include "harborvale/api/node_bodies.hpp"
#include "harborvale/test_support/process_net.hpp"

namespace harborvale::test_support {

LocalServer::LocalServer(const std::string& program, const std::filesystem::path& dir) {
  // HTTP and relay on different loopback addresses, so each port can be found
  // by its address after the server bound port 0.
  child_ = std::make_unique<Child>(program, std::vector<std::string>{},
                                   std::map<std::string, std::string>{
                                       {"HARBORVALE_SERVER_BIND", "127.0.0.1:0"},
                                       {"HARBORVALE_RELAY_BIND", "127.0.0.2:0"},
                                       {"HARBORVALE_DB_PATH", (dir / "db" / "nodes.sqlite3").string()}},
                                   dir, "server");
  // If the child did not start or never printed both ready lines, the constructor returns with the
  // ports unset. http_url, relay_url and wait_until_online dereference those ports, so they need a
  // successful start.
  if (child_->pid() <= 0 || !child_->wait_for_line("Harborvale Server listening") ||
      !child_->wait_for_line("Harborvale Relay listening")) {
    return;
  }
  // Each port is found by matching its loopback address among the child's listening sockets, with
  // the lookup handed to poll_until.
  http_port_ = poll_until([&] { return listening_port(child_->pid(), "0100007F"); });
  relay_port_ = poll_until([&] { return listening_port(child_->pid(), "0200007F"); });
}

std::string LocalServer::http_url() const { return fmt::format("http://127.0.0.1:{}", *http_port_); }

std::string LocalServer::relay_url() const { return fmt::format("ws://127.0.0.2:{}/v1/relay", *relay_port_); }

bool LocalServer::wait_until_online(std::uint64_t remote_id) const {
  return poll_until([&] {
    const auto reply = http_request(*http_port_, "GET", fmt::format("/v1/nodes/status/{}", remote_id));
    if (reply.status != 200) return false;
    const auto status = api::read_body<api::NodeStatusHttpResponse>(reply.body);
    // The node counts as online only when the body parses, online is set and the id matches. A
    // non-200 reply or an unparsable body means not yet.
    return status && status->online && status->remote_id == remote_id;
  });
}

std::optional<std::string> LocalServer::session_code(const std::string& client, std::uint64_t remote_id,
                                                     const std::filesystem::path& dir, int attempt) const {
  const auto appdata = dir / "viewer-appdata";
  std::filesystem::create_directories(appdata);
  // The client gets its own APPDATA under dir and this server's URL, and the attempt number goes
  // into the child's name so separate runs stay apart.
  Child connect(client, {"connect-id", std::to_string(remote_id)},
                {{"APPDATA", appdata.string()}, {"HARBORVALE_SERVER_URL", http_url()}}, dir,
                fmt::format("connect-{}", attempt));
  const auto line = connect.wait_for_line("Session code: ");
  // EXPECT rather than ASSERT: a missing line or missing ok text is recorded as a failure with the
  // child's description, and the function still returns.
  EXPECT_TRUE(line) << connect.describe();
  EXPECT_NE(connect.out().find("Conexao: ok\n"), std::string::npos) << connect.describe();
  if (!line) return std::nullopt;
  // Keeps whatever follows the prefix's length in the line.
  return line->substr(std::string("Session code: ").size());
}

std::optional<std::uint64_t> daemon_remote_id(Child& daemon) {
  const auto line = daemon.wait_for_line("Seu ID remoto: ");
  if (!line) return std::nullopt;
  // The id is the line's last space-separated word, so a line ending in " 42" gives 42. stoull
  // throws if that word is not a number.
  return std::stoull(line->substr(line->rfind(' ') + 1));
}

}  // namespace harborvale::test_support
