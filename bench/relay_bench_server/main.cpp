// The server's relay on its own, with admission prepared for a load run: every
// remote ID from FIRST_ID on (COUNT of them) is bound to one node secret, as
// registrations would bind them, and holds one viewer ticket, as
// /v1/nodes/connect would issue it. The secret goes to standard output and
// the tickets ("<remote id> <ticket>" lines) to TICKET_FILE before the relay
// starts listening; tickets last their usual 60 seconds.
//
//   relay_bench_server BIND FIRST_ID COUNT TICKET_FILE

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "harborvale/admission/admission.hpp"
#include "harborvale/crypto/secrets.hpp"
#include "harborvale/relay/relay_server.hpp"

int main(int argc, char** argv) {
  using namespace harborvale;
  if (argc != 5) {
    fmt::print(stderr, "usage: relay_bench_server BIND FIRST_ID COUNT TICKET_FILE\n");
    return 2;
  }
  const std::uint64_t first = std::stoull(argv[2]);
  const std::uint64_t count = std::stoull(argv[3]);
  auto admission = std::make_shared<admission::Admission>();
  const std::string secret = crypto::new_node_secret();
  const auto digest = crypto::node_secret_digest(secret);
  if (!digest) return 1;
  {
    std::ofstream tickets(argv[4]);
    for (std::uint64_t id = first; id < first + count; ++id) {
      admission->remember_node_secret(id, *digest);
      // Each of the load's viewers stands for a client of its own, as a
      // session's viewer would be.
      auto ticket = admission->issue_ticket(id, fmt::format("viewer-{}", id));
      if (!ticket) {
        fmt::print(stderr, "no ticket for {}: more sessions than the relay keeps tickets\n", id);
        return 1;
      }
      tickets << id << ' ' << *ticket << '\n';
    }
    if (!tickets) return 1;
  }
  fmt::print("node_secret={}\n", secret);
  std::fflush(stdout);
  boost::asio::io_context runtime;
  // Every host of a run comes from the load tool's one address.
  relay::RelayLimits limits;
  limits.max_host_connections_per_address = limits.max_connections;
  fmt::print(stderr, "relay failed: {}\n",
             relay::run_relay_server(runtime, argv[1], admission, relay::standard_relay_console(), limits));
  return 1;
}
