// The listener: binds, accepts connections up to the cap and each client's
// share, and hands the program the requests its connections queue.

#include "harborvale/http/http_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "harborvale/addresses/client_address.hpp"
#include "harborvale/addresses/customer_key.hpp"
#include "harborvale/base/bind_address.hpp"
#include "harborvale/base/channel.hpp"
#include "harborvale/base/fault.hpp"
#include "peer_connection.hpp"
#include "shared_limits.hpp"

namespace harborvale::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// How often a listener at its connection cap looks again.
constexpr std::chrono::milliseconds kFullPollInterval{20};
// How soon a listener tries again after a failed accept (out of descriptors
// and the like), instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryInterval{100};

std::string address_of(const tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpoint.address().to_string();
}

// The bytes of an answer written straight to a socket, outside any connection.
std::string serialized(const Answer& answer) {
  bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(answer.status), 11, answer.body);
  if (!answer.content_type.empty()) response.set(bhttp::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  response.keep_alive(false);
  response.prepare_payload();
  std::ostringstream bytes;
  bytes << response;
  return bytes.str();
}

// The places whose descriptors the process may open beside `reserved` others.
std::size_t places_within_descriptors(std::size_t reserved) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  // A server left with next to nothing still takes a connection at a time.
  return descriptors > reserved ? std::max<std::size_t>(1, descriptors - reserved) : 1;
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions opts)
      : limits(std::make_shared<detail::SharedLimits>(opts)),
        too_many_connections(serialized(limits->options.too_many_connections_answer)),
        channel(base::make_channel<Request>()) {}

  // At the connection cap a newcomer is accepted only where a waiting
  // connection's place could be made for it (SharedLimits::admit_connection);
  // otherwise peers wait in the listen backlog until a connection ends.
  void accept_next() {
    if (limits->open_connections.load() >= limits->options.max_connections && !limits->room_can_be_made()) {
      retry_after(kFullPollInterval);
      return;
    }
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        retry_after(kAcceptRetryInterval);
        return;
      }
      std::string peer = address_of(socket);
      // A peer that has already reset its connection has no address, and
      // nothing to be answered.
      if (peer.empty()) {
        beast::error_code ignored;
        socket.close(ignored);
        accept_next();
        return;
      }
      place(std::move(socket), std::move(peer));
    });
  }

  void place(tcp::socket socket, std::string peer) {
    const std::string client = addresses::client_address_key(peer);
    // A trusted proxy's connection carries many clients' requests, each
    // counted as its own; the proxy itself is no one client, but its
    // connections rank for places together.
    std::optional<std::string> counted_as;
    if (!limits->options.trusted_proxies.trusts(peer)) counted_as = client;
    auto admitted = limits->admit_connection(counted_as, addresses::customer_key(client));
    if (admitted) {
      if (admitted->displaced) admitted->displaced->displace();
      std::make_shared<detail::PeerConnection>(std::move(socket), std::move(peer), std::move(counted_as),
                                               admitted->id, limits, channel.first)
          ->start();
    } else if (admitted.error() == detail::SharedLimits::Refusal::NoPlace) {
      // The place that waited when it was accepted is no longer waiting: it
      // waits, unread and first in line, as it would have in the backlog.
      newcomer.emplace(std::move(socket));
      newcomer_peer = std::move(peer);
      retry.expires_after(kFullPollInterval);
      retry.async_wait([this](beast::error_code wait_ec) {
        if (wait_ec) return;
        tcp::socket socket = std::move(*newcomer);
        newcomer.reset();
        place(std::move(socket), std::move(newcomer_peer));
      });
      return;
    } else {
      refuse(socket);
    }
    accept_next();
  }

  // A connection beyond its client's share is answered at once and closed.
  // What the peer sent already is read away first, so that the close sends
  // the answer's end rather than a reset.
  void refuse(tcp::socket& socket) {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    std::array<char, 4096> sink{};
    for (int i = 0; i < 16 && !ec; ++i) socket.read_some(net::buffer(sink), ec);
    socket.write_some(net::buffer(too_many_connections), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void retry_after(std::chrono::milliseconds pause) {
    retry.expires_after(pause);
    retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) accept_next();
    });
  }

  std::shared_ptr<detail::SharedLimits> limits;
  // The bytes of too_many_connections_answer, written as they are.
  const std::string too_many_connections;
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  // One accepted connection that found no place yet.
  std::optional<tcp::socket> newcomer;
  std::string newcomer_peer;
  std::pair<base::Sender<Request>, base::Receiver<Request>> channel;
  std::vector<std::thread> threads;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  net::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
  });
  impl_->work.reset();
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(std::string_view address,
                                                                         HttpServerOptions options) {
  const auto bind_address = base::parse_bind_address(address);
  if (!bind_address) return std::unexpected(bind_address.error());

  options.max_connections = std::min(options.max_connections, places_within_descriptors(options.reserved_descriptors));
  auto impl = std::make_unique<Impl>(options);
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  const auto endpoints =
      resolver.resolve(bind_address->host, std::to_string(bind_address->port), tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(ec.message());

  if (endpoints.empty()) return std::unexpected(std::string("could not resolve to any address"));
  for (const auto& entry : endpoints) {
    ec = {};
    auto& acceptor = impl->acceptor;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) break;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  if (ec) return std::unexpected(ec.message());

  impl->accept_next();
  for (int i = 0; i < std::max(1, options.worker_threads); ++i) {
    impl->threads.emplace_back([io = &impl->io] {
      base::set_current_thread_name("hv-http-io");
      // A fault escaping a handler ends that connection, not the worker.
      while (!io->stopped()) base::run_thread_body("hv-http-io", [io] { io->run(); });
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::optional<Request> HttpServer::next_request() {
  auto request = impl_->channel.second.recv();
  if (!request) return std::nullopt;
  return std::move(*request);
}

std::expected<Request, base::RecvError> HttpServer::next_request_for(std::chrono::milliseconds timeout) {
  return impl_->channel.second.recv_for(timeout);
}

std::uint16_t HttpServer::port() const noexcept {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace harborvale::http
