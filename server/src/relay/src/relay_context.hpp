#pragma once

// What every connection task of one relay shares.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "address_counts.hpp"
#include "harborvale/base/guarded.hpp"
#include "harborvale/logging/source_lines.hpp"
#include "harborvale/relay/relay_server.hpp"
#include "refusal_lines.hpp"

namespace harborvale::relay {

// Held for as long as a connection's socket is open; counts it against
// `max_connections`.
using ConnectionTicket = std::shared_ptr<void>;

// A host connection, parked or paired. While parked, what it sends is read:
// its Pings are answered and everything else is thrown away, since nobody
// could receive it and a viewer wants the screen as it is now; its task
// notices at once when its peer goes. It stops being the parked host when a
// viewer takes it, a later host replaces it, or its peer has gone.
class ParkedHost;

// The host connections of one remote ID.
struct HostsOfId {
  // The one waiting for a viewer, if any.
  std::shared_ptr<ParkedHost> parked;
  // Every live one, parked or paired, oldest first; each leaves when its
  // connection ends or the relay ends it.
  struct Live {
    const ParkedHost* host;
    std::weak_ptr<ParkedHost> handle;
    std::string address;
  };
  std::deque<Live> live;
};

using WaitingHosts = base::Guarded<std::unordered_map<std::uint64_t, HostsOfId>>;

inline std::string waiting_summary(std::optional<std::string_view> remote_id, std::size_t left_out) {
  return remote_id ? fmt::format("relay: host {} waiting for a peer {} more times, not shown", *remote_id, left_out)
                   : fmt::format("relay: {} more hosts waiting for a peer, not shown", left_out);
}

struct RelayContext {
  RelayContext(std::shared_ptr<WaitingHosts> hosts, std::shared_ptr<admission::Admission> admission,
               std::shared_ptr<const RelayConsole> console, RelayLimits limits)
      : hosts(std::move(hosts)),
        admission(std::move(admission)),
        console(std::move(console)),
        limits(limits),
        refusals(this->console->err, limits.refusal_lines_per_second),
        waiting_lines(this->console->out, waiting_summary, {.shown_per_window = limits.waiting_lines_per_window}),
        addresses(std::make_shared<AddressCounts>(limits.max_connections_per_address,
                                                  limits.max_handshakes_per_address,
                                                  limits.max_host_connections_per_address)) {}

  std::shared_ptr<WaitingHosts> hosts;
  std::shared_ptr<admission::Admission> admission;
  std::shared_ptr<const RelayConsole> console;
  const RelayLimits limits;
  RefusalLines refusals;
  // "waiting for a peer", per remote ID: a host re-parking in a loop must not flood the console.
  logging::SourceLines waiting_lines;
  std::shared_ptr<AddressCounts> addresses;

  // The refusal line of a viewer that finds no host parked under `remote_id`.
  void print_no_host(std::uint64_t remote_id);
};

// One accepted connection: opening request, query, admission, handshake, then
// park (host) or pair (viewer). A request that is refused before the upgrade
// is answered with an HTTP status: 400 for a query that does not parse, 403
// for one that admission refuses, 404 for a viewer whose host is not parked,
// 431 for a head over the size limit. Reports only on the console. `places`
// hold the connection's counts, the handshake's until its end.
boost::asio::awaitable<void> handle_relay_connection(boost::asio::ip::tcp::socket socket,
                                                     std::shared_ptr<RelayContext> relay,
                                                     AddressCounts::Places places);

}  // namespace harborvale::relay
