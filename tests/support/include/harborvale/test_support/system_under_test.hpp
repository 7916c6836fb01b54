#pragma once

// The real `server` and a `client daemon` node, started the way every
// cross-program test needs them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "harborvale/test_support/child_process.hpp"
#include "harborvale/test_support/viewer.hpp"

namespace harborvale::test_support {

// The server with its HTTP half on 127.0.0.1 and its relay on 127.0.0.2, each
// on a port of its own choosing (found by address), its database in `dir`;
// `extra` adds to its environment.
class ServerUnderTest {
 public:
  ServerUnderTest(const std::string& program, const std::filesystem::path& dir, const Environment& extra = {});

  // Waits for both halves to listen and finds their ports; false when they
  // do not come up in time.
  bool start();

  Child& child() { return child_; }
  std::uint16_t http_port() const { return http_port_; }
  std::string url() const;        // http://127.0.0.1:<port>
  std::string relay_url() const;  // ws://127.0.0.2:<port>/v1/relay
  std::uint16_t relay_port() const { return relay_port_; }

  // Whether the server reports node `remote_id` online within the patience.
  bool wait_until_online(std::uint64_t remote_id) const;

  // The session code that the Linux `client` program's connect-id prints for
  // `remote_id` (run in `dir` with a viewer profile of its own; `attempt`
  // names its output files): the single-use ticket a viewer presents to the
  // relay. Nothing, with a test failure saying why, when none came.
  std::optional<std::string> session_code(const std::string& client, std::uint64_t remote_id,
                                          const std::filesystem::path& dir, int attempt) const;

 private:
  Child child_;
  std::uint16_t http_port_ = 0;
  std::uint16_t relay_port_ = 0;
};

// Viewer attempts for connect_for_frame, each with a fresh session code that
// `client`'s connect-id gets for `remote_id` (run in `dir`), towards
// `relay_url`, or the server's relay when that is empty. The server must
// outlive the attempts.
std::function<std::optional<ViewerAttempt>()> viewer_attempts(const ServerUnderTest& server, std::string client,
                                                              std::uint64_t remote_id, std::filesystem::path dir,
                                                              std::string relay_url = {});

// `client daemon` sharing the X display `display_name`, registered as
// `computer_name`, its profile in `dir`/<tag>-appdata. Its host agent goes to
// `relay_url`, or to the server's relay when that is empty. `extra` adds to
// (or replaces) its environment.
std::unique_ptr<Child> start_node_daemon(const std::string& program, const ServerUnderTest& server,
                                         const std::string& display_name, const std::filesystem::path& dir,
                                         const std::string& tag, const std::string& computer_name,
                                         const std::string& relay_url = {}, const Environment& extra = {});

// The remote ID the daemon prints first, once it has.
std::optional<std::uint64_t> wait_for_remote_id(Child& daemon);

}  // namespace harborvale::test_support
