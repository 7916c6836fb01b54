// The server process: the HTTP half on a thread of its own, the relay on the
// main thread's runtime. The halves share nothing but admission; either one
// ending ends the process.

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "harborvale/base/fault.hpp"
#include "harborvale/relay/relay_server.hpp"
#include "harborvale/server/http_half.hpp"
#include "harborvale/server/process_setup.hpp"
#include "harborvale/server/server_halves.hpp"
#include "harborvale/server/settings.hpp"

namespace {

// Reads the settings, splits the descriptor limit between the halves, then starts both. The return
// of 1 is reached only if run_server_halves returns without the process having ended.
int run_server() {
  namespace server = harborvale::server;
  const auto read = server::read_server_settings();
  // end_server_process never returns, so `*read` below is only reached with a value. A bad setting
  // ends the process before any limit or mask is changed.
  if (!read) server::end_server_process(fmt::format("server failed: {}", read.error()));
  const server::ServerSettings& settings = *read;
  constexpr std::size_t http_most = harborvale::http::kMaxHttpConnections;
  constexpr std::size_t relay_most = harborvale::relay::kMaxRelayConnections;
  // Example: with 256 HTTP and 4096 relay connections, the limit asked for is 64 + max(1024, 4352)
  // = 4416.
  const auto descriptors = server::prepare_server_process(server::descriptors_wanted(http_most, relay_most));
  // The budget comes from the limit actually obtained, so a refused raise shrinks both halves'
  // caps.
  const auto budget = server::descriptor_budget(descriptors.now, http_most, relay_most);
  const std::string room = fmt::format("room for {} relay and {} HTTP connections", budget.relay_connections,
                                       budget.http_connections);
  if (descriptors.now > descriptors.before) {
    fmt::print("open-file limit raised from {} to {}: {}\n", descriptors.before, descriptors.now, room);
  } else {
    fmt::print("open-file limit {}: {}\n", descriptors.now, room);
  }
  // Flushed so the line appears even when stdout is a pipe and the process later exits without
  // flushing.
  std::fflush(stdout);
  harborvale::relay::RelayLimits relay_limits;
  relay_limits.max_connections = budget.relay_connections;
  relay_limits.trusted_proxies = settings.trusted_proxies;
  // When the ping interval is set, the receive deadline is derived from it as well. When it is
  // unset, both keep the RelayLimits defaults.
  if (settings.relay_ping_interval) {
    relay_limits.ping_interval = *settings.relay_ping_interval;
    relay_limits.receive_deadline = harborvale::relay_address::relay_receive_deadline(*settings.relay_ping_interval);
  }
  // The only thing the two halves share: which hosts and viewers the relay admits.
  auto admission = std::make_shared<harborvale::admission::Admission>();

  // The HTTP half never opens the descriptors the relay's connections need.
  const auto http_half = [&settings, admission, http_connections = budget.http_connections,
                          reserved = harborvale::http::kHttpReservedDescriptors + budget.relay_connections] {
    // `reserved` adds the relay's whole budget, so the HTTP server stops accepting before it would
    // use descriptors the relay may need.
    return harborvale::server::run_http_half(settings, *admission, http_connections, reserved);
  };
  const auto relay_half = [&settings, admission, &relay_limits]() -> std::string {
    // Kept in an optional so that only construction sits inside the try. A failure there becomes
    // this half's own line.
    std::optional<boost::asio::io_context> runtime;
    try {
      runtime.emplace();
    } catch (const std::exception& e) {
      return fmt::format("failed to start relay runtime: {}", e.what());
    }
    // run_relay_server returning at all means the relay has stopped. Its text becomes the half's
    // line.
    return fmt::format("relay server failed: {}",
                       harborvale::relay::run_relay_server(*runtime, settings.relay_bind, admission,
                                                           harborvale::relay::standard_relay_console(), relay_limits));
  };
  try {
    harborvale::server::run_server_halves(http_half, relay_half, harborvale::server::end_server_process);
  } catch (const std::system_error& e) {
    // Only failing to start the HTTP thread lands here.
    harborvale::base::internal_fault(fmt::format("failed to spawn thread: {}", e.what()));
  }
  return 1;
}

}  // namespace

int main() { return harborvale::base::run_main(run_server); }
