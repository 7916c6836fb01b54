#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "harborvale/addresses/client_address.hpp"
#include "harborvale/base/bind_address.hpp"
#include "harborvale/base/fault.hpp"
#include "harborvale/relay/relay_server.hpp"
#include "relay_context.hpp"
#include "relay_pump.hpp"

namespace harborvale::relay {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::expected<tcp::acceptor, boost::system::error_code> listen_on(asio::io_context& runtime,
                                                                 const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(runtime);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted sockets inherit it, with a window scaled for it from the start.
  if (!ec) acceptor.set_option(asio::socket_base::receive_buffer_size(kRelayReceiveBufferBytes), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

// Running out of descriptors or buffers is a passing condition of the machine,
// not of the listener: a burst of connections must not end the whole server.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == errc::interrupted;
}

std::string fault_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The processors this process may run on, which is fewer than the machine has
// when it is confined (taskset, a container's cpuset): workers beyond them
// only hand work to one another.
unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::expected<tcp::acceptor, std::string> bind_relay_listener(asio::io_context& runtime, std::string_view bind) {
  const auto fail = [&](std::string_view reason) {
    return std::unexpected(fmt::format("bind error on {}: {}", bind, reason));
  };
  const auto address = base::parse_bind_address(bind);
  if (!address) return fail(address.error());

  tcp::resolver resolver(runtime);
  boost::system::error_code ec;
  const auto results =
      resolver.resolve(address->host, std::to_string(address->port), tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());

  std::optional<boost::system::error_code> last_error;
  for (const auto& entry : results) {
    auto acceptor = listen_on(runtime, entry.endpoint());
    if (acceptor) return std::move(*acceptor);
    last_error = acceptor.error();
  }
  return fail(last_error ? last_error->message() : "could not resolve to any address");
}

namespace {

// Tells, about once a second, how many refusal and waiting lines were left out.
asio::awaitable<void> count_left_out_refusals(std::shared_ptr<RelayContext> relay) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    pause.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    relay->refusals.flush();
    relay->waiting_lines.flush();
  }
}

}  // namespace

asio::awaitable<std::string> accept_relay_connections(tcp::acceptor listener,
                                                      std::shared_ptr<admission::Admission> admission,
                                                      std::shared_ptr<const RelayConsole> console, RelayLimits limits) {
  auto& runtime = static_cast<asio::io_context&>(listener.get_executor().context());
  auto relay = std::make_shared<RelayContext>(std::make_shared<WaitingHosts>(), std::move(admission),
                                              std::move(console), limits);
  asio::co_spawn(asio::make_strand(runtime), count_left_out_refusals(relay), asio::detached);
  auto open_connections = std::make_shared<std::atomic<std::size_t>>(0);
  asio::steady_timer pause(runtime);
  for (;;) {
    // At the cap nothing is accepted: further peers wait in the listen backlog.
    if (open_connections->load() >= limits.max_connections) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto strand = asio::make_strand(runtime);
    auto [ec, socket] = co_await listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return ec.message();
      relay->console->err(fmt::format("relay: accept failed: {}", ec.message()));
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored).address().to_string();
    // A trusted proxy's connection is counted under its client once the
    // opening request names it; the proxy itself is no one client.
    auto places = limits.trusted_proxies.trusts(peer)
                      ? std::expected<AddressCounts::Places, std::string>(AddressCounts::Places{})
                      : relay->addresses->admit(addresses::client_address_key(peer));
    if (!places) {
      // Closed before anything is read: it costs the relay nothing more.
      socket.close(ignored);
      relay->refusals.print(fmt::format("relay: rejected connection: {}", places.error()));
      continue;
    }
    // Messages leave as soon as they are written: input events are small, and
    // the tail of a frame must not wait for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    // Writes then wait for the socket to drain instead of queueing megabytes.
    const int unsent = kRelayUnsentBytes;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    ++*open_connections;
    // One ticket holds the connection's place in both counts.
    places->connection = ConnectionTicket(nullptr, [open_connections, place = std::move(places->connection)](void*) {
      --*open_connections;
    });
    asio::co_spawn(strand, handle_relay_connection(std::move(socket), relay, std::move(*places)),
                   [](std::exception_ptr fault) {
                     // A fault ends this connection's task only.
                     if (fault) base::report_fault("relay connection", fault_text(fault));
                   });
  }
}

std::string run_relay_server(asio::io_context& runtime, std::string_view bind,
                             std::shared_ptr<admission::Admission> admission, RelayConsole console,
                             RelayLimits limits) {
  auto listener = bind_relay_listener(runtime, bind);
  if (!listener) return listener.error();
  auto shared_console = std::make_shared<const RelayConsole>(std::move(console));
  shared_console->out(fmt::format("Harborvale Relay listening on ws://{}", bind));
  // Touching 2 MiB takes milliseconds here: done beside the workers,
  // which serve meanwhile.
  std::jthread reserve([] { base::run_thread_body("relay buffers", reserve_relay_piece_buffers); });

  // Shared with the completion handler, which may outlive this call if the
  // caller runs the runtime again.
  auto failure = std::make_shared<std::string>();
  asio::co_spawn(runtime,
                 accept_relay_connections(std::move(*listener), std::move(admission), shared_console, limits),
                 [failure, &runtime](std::exception_ptr fault, std::string error) {
                   *failure = fault ? fault_text(fault) : std::move(error);
                   runtime.stop();
                 });

  // A fault escaping a handler ends that handler, not the worker.
  const auto drive = [&runtime] {
    while (!runtime.stopped()) base::run_thread_body("relay worker", [&] { runtime.run(); });
  };
  const unsigned processors = usable_processors();
  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < processors; ++i) workers.emplace_back(drive);
  drive();
  workers.clear();
  return *failure;
}

}  // namespace harborvale::relay
