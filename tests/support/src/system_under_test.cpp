/*
 * Starts and drives the server and node daemons that end-to-end tests run against. ServerUnderTest
 * launches the server as a child with HTTP and relay on port 0 of two loopback addresses. start
 * fills in the ports, so it must succeed before url, relay_url or the HTTP helpers are used.
 * viewer_attempts returns a function that gets a fresh session code on each call, and
 * start_node_daemon launches a daemon pointed at a server. wait_for_remote_id reads the id a
 * daemon prints.
 */
#include "harborvale/test_support/system_under_test.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harborvale/api/body_json.hpp"
#include "harborvale/api/node_bodies.hpp"
#include "harborvale/test_support/process_net.hpp"

namespace harborvale::test_support {

namespace {

Environment server_environment(const std::filesystem::path& dir, const Environment& extra) {
  // Defaults come first, then extra overrides or adds names; for example, an extra
  // HARBORVALE_DB_PATH replaces the default database path.
  Environment environment{{"HARBORVALE_SERVER_BIND", "127.0.0.1:0"},
                          {"HARBORVALE_RELAY_BIND", "127.0.0.2:0"},
                          {"HARBORVALE_DB_PATH", (dir / "db" / "nodes.sqlite3").string()}};
  for (const auto& [name, value] : extra) environment[name] = value;
  return environment;
}

}  // namespace

ServerUnderTest::ServerUnderTest(const std::string& program, const std::filesystem::path& dir,
                                 const Environment& extra)
    : child_(program, {}, server_environment(dir, extra), dir, "server") {}

bool ServerUnderTest::start() {
  // A pid of 0 or less means the launch failed.
  if (child_.pid() <= 0) return false;
  // Both ready lines are awaited in turn, and if either never comes, start fails without assigning
  // the ports.
  if (!child_.wait_for_line("Harborvale Server listening") || !child_.wait_for_line("Harborvale Relay listening")) {
    return false;
  }
  // HTTP and relay sit on different loopback addresses, so each port is
  // found by its address after the server bound port 0.
  const auto http = poll_until([&] { return listening_port(child_.pid(), "0100007F"); });
  const auto relay = poll_until([&] { return listening_port(child_.pid(), "0200007F"); });
  // Ports are assigned only once both are found, so a failed lookup leaves both as they were.
  if (!http || !relay) return false;
  http_port_ = *http;
  relay_port_ = *relay;
  return true;
}

std::string ServerUnderTest::url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
std::string ServerUnderTest::relay_url() const { return "ws://127.0.0.2:" + std::to_string(relay_port_) + "/v1/relay"; }

bool ServerUnderTest::wait_until_online(std::uint64_t remote_id) const {
  return poll_until([&] {
    // Online means a 200 reply whose parsed body has online set and the same remote id. Anything
    // else is retried through poll_until.
    const auto reply = http_request(http_port_, "GET", fmt::format("/v1/nodes/status/{}", remote_id));
    if (reply.status != 200) return false;
    const auto status = api::read_body<api::NodeStatusHttpResponse>(reply.body);
    return status && status->online && status->remote_id == remote_id;
  });
}

std::optional<std::string> ServerUnderTest::session_code(const std::string& client, std::uint64_t remote_id,
                                                         const std::filesystem::path& dir, int attempt) const {
  const auto appdata = dir / "viewer-appdata";
  std::filesystem::create_directories(appdata);
  // Each client run gets APPDATA under dir, this server's URL, and a name that carries the attempt
  // number.
  Child connect(client, {"connect-id", std::to_string(remote_id)},
                {{"APPDATA", appdata.string()}, {"HARBORVALE_SERVER_URL", url()}}, dir,
                fmt::format("connect-{}", attempt));
  const auto line = connect.wait_for_line("Session code: ");
  EXPECT_TRUE(line) << connect.describe();
  // These checks record failures with the child's description but don't stop the function; only a
  // missing line gives nullopt.
  EXPECT_NE(connect.out().find("Conexao: ok\n"), std::string::npos) << connect.describe();
  if (!line) return std::nullopt;
  return line->substr(std::string("Session code: ").size());
}

std::function<std::optional<ViewerAttempt>()> viewer_attempts(const ServerUnderTest& server, std::string client,
                                                              std::uint64_t remote_id, std::filesystem::path dir,
                                                              std::string relay_url) {
  // An empty relay_url means this server's own relay endpoint.
  if (relay_url.empty()) relay_url = server.relay_url();
  // server is captured by reference, so it must outlive the returned function. The other values
  // are moved in, and attempt counts the calls.
  return [&server, client = std::move(client), remote_id, dir = std::move(dir), relay_url = std::move(relay_url),
          attempt = 0]() mutable -> std::optional<ViewerAttempt> {
    // ++attempt makes the first call attempt 1, the second attempt 2, and so on.
    auto code = server.session_code(client, remote_id, dir, ++attempt);
    if (!code) return std::nullopt;
    return ViewerAttempt{fmt::format("{}?role=client&remote_id={}", relay_url, remote_id), std::move(*code)};
  };
}

std::unique_ptr<Child> start_node_daemon(const std::string& program, const ServerUnderTest& server,
                                         const std::string& display_name, const std::filesystem::path& dir,
                                         const std::string& tag, const std::string& computer_name,
                                         const std::string& relay_url, const Environment& extra) {
  // A tag-named APPDATA under dir lets several daemons in one directory keep separate APPDATA
  // directories.
  const auto appdata = dir / (tag + "-appdata");
  std::filesystem::create_directories(appdata);
  Environment environment{{"APPDATA", appdata.string()},
                          {"COMPUTERNAME", computer_name},
                          {"DISPLAY", display_name},
                          {"HARBORVALE_SERVER_URL", server.url()},
                          {"HARBORVALE_RELAY_URL", relay_url.empty() ? server.relay_url() : relay_url}};
  for (const auto& [name, value] : extra) environment[name] = value;
  return std::make_unique<Child>(program, std::vector<std::string>{"daemon"}, std::move(environment), dir, tag);
}

std::optional<std::uint64_t> wait_for_remote_id(Child& daemon) {
  const auto line = daemon.wait_for_line("Seu ID remoto: ");
  if (!line) return std::nullopt;
  // If the last word is not a number, the result is nullopt instead of an exception.
  try {
    return std::stoull(line->substr(line->rfind(' ') + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace harborvale::test_support
