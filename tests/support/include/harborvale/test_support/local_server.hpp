#pragma once

// The `server` program for a process test: HTTP and relay on loopback ports
// it chooses itself, its database in the test's folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "harborvale/test_support/child.hpp"

namespace harborvale::test_support {

class LocalServer {
 public:
  // Starts `program` in `dir` and waits until both listeners are up; ready()
  // tells whether they came, describe() what the server said.
  LocalServer(const std::string& program, const std::filesystem::path& dir);

  bool ready() const { return http_port_ && relay_port_; }
  Child& child() { return *child_; }
  std::string describe() const { return child_->describe(); }
  std::uint16_t http_port() const { return *http_port_; }
  std::string http_url() const;
  std::string relay_url() const;

  // Whether the server reports node `remote_id` online within the patience.
  bool wait_until_online(std::uint64_t remote_id) const;

  // The session code that the Linux `client` program's connect-id prints for
  // `remote_id` (run in `dir` with a viewer profile of its own; `attempt`
  // names its output files): the single-use ticket a viewer presents to the
  // relay. Nothing, with a test failure saying why, when none came.
  std::optional<std::string> session_code(const std::string& client, std::uint64_t remote_id,
                                          const std::filesystem::path& dir, int attempt) const;

 private:
  std::unique_ptr<Child> child_;
  std::optional<std::uint16_t> http_port_;
  std::optional<std::uint16_t> relay_port_;
};

// The remote ID that a `client daemon` prints at its start, once it is there.
std::optional<std::uint64_t> daemon_remote_id(Child& daemon);

}  // namespace harborvale::test_support
