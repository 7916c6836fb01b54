// The server process: the HTTP half on a thread of its own, the relay on the
// main thread's runtime. The halves share nothing; either may end the process.

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "harborvale/base/fault.hpp"
#include "harborvale/relay/relay_server.hpp"
#include "harborvale/server/http_half.hpp"
#include "harborvale/server/process_setup.hpp"
#include "harborvale/server/settings.hpp"

namespace {

// The other half may still be running: leave without static destructors.
[[noreturn]] void fail(const std::string& line) {
  fmt::print(stderr, "{}\n", line);
  std::fflush(nullptr);
  std::_Exit(1);
}

int run_server() {
  const auto settings = harborvale::server::read_server_settings();
  const auto budget = harborvale::server::descriptor_budget(harborvale::server::prepare_server_process(),
                                                            harborvale::http::kMaxHttpConnections,
                                                            harborvale::relay::kMaxRelayConnections);
  harborvale::relay::RelayLimits relay_limits;
  relay_limits.max_connections = budget.relay_connections;
  // The only thing the two halves share: which hosts and viewers the relay admits.
  auto admission = std::make_shared<harborvale::admission::Admission>();
  try {
    std::thread([settings, admission, http_connections = budget.http_connections] {
      harborvale::base::run_thread_body(
          "", [&] { harborvale::server::run_http_thread(settings, admission, http_connections); });
    }).detach();
  } catch (const std::system_error& e) {
    harborvale::base::internal_fault(fmt::format("failed to spawn thread: {}", e.what()));
  }

  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    fail(fmt::format("failed to start relay runtime: {}", e.what()));
  }
  fail(fmt::format("relay server failed: {}",
                   harborvale::relay::run_relay_server(*runtime, settings.relay_bind, admission,
                                                       harborvale::relay::standard_relay_console(), relay_limits)));
}

}  // namespace

int main() { return harborvale::base::run_main(run_server); }
