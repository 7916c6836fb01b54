#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <optional>

#include "harborvale/relay/relay_query.hpp"
#include "harborvale/relay/relay_server.hpp"

namespace harborvale::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

using OpeningRequest = http::request<http::empty_body>;

// The text after the first '?' of the request target, or empty.
std::string capture_query(const OpeningRequest& request) {
  const auto target = request.target();
  const auto mark = target.find('?');
  return mark == beast::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
}

// The WebSocket layer's own checks of an opening request, made before it is
// handed over: the layer answers a refused request with 400, while a refused
// relay connection gets no HTTP answer at all.
boost::system::error_code check_opening_request(const OpeningRequest& request) {
  using websocket::error;
  const auto has_token = [&](http::field field, std::string_view token, error missing, error wrong) {
    const auto it = request.find(field);
    if (it == request.end()) return boost::system::error_code(missing);
    return http::token_list{it->value()}.exists(token) ? boost::system::error_code() : boost::system::error_code(wrong);
  };
  if (request.version() != 11) return error::bad_http_version;
  if (request.method() != http::verb::get) return error::bad_method;
  if (request.count(http::field::host) == 0) return error::no_host;
  if (auto ec = has_token(http::field::connection, "upgrade", error::no_connection, error::no_connection_upgrade)) {
    return ec;
  }
  if (auto ec = has_token(http::field::upgrade, "websocket", error::no_upgrade, error::no_upgrade_websocket)) {
    return ec;
  }
  const auto key = request.find(http::field::sec_websocket_key);
  if (key == request.end()) return error::no_sec_key;
  if (key->value().size() > 24) return error::bad_sec_key;  // Base64 of the 16-byte nonce
  const auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end()) return error::no_sec_version;
  if (version->value() != "13") return error::bad_sec_version;
  return {};
}

// The relay's one admission decision, made before the handshake: a host must
// bring the secret its remote ID is bound to, a viewer a ticket for that ID.
// A query that does not parse is not refused here; it fails after the
// handshake as before.
std::optional<std::string> admission_refusal(std::string_view query, admission::Admission& admission) {
  const auto parsed = parse_relay_query(query);
  if (!parsed) return std::nullopt;
  return parsed->role == RelayRole::Host ? admission.admit_host(parsed->remote_id, parsed->node_secret)
                                         : admission.admit_client(parsed->remote_id, parsed->session);
}

asio::awaitable<void> answer_forbidden(tcp::socket& socket, unsigned version) {
  http::response<http::empty_body> forbidden(http::status::forbidden, version);
  forbidden.keep_alive(false);
  forbidden.prepare_payload();
  co_await http::async_write(socket, forbidden, as_result);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Ends a handshake that takes too long by cancelling what the connection is
// waiting for. Lives on the connection's strand; once disarmed it never
// touches the connection again.
class HandshakeDeadline {
 public:
  HandshakeDeadline(RelayStream& stream, std::chrono::milliseconds timeout)
      : timer_(stream.get_executor(), timeout), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_, socket = &stream.next_layer()](const boost::system::error_code& ec) {
      if (ec || state->disarmed) return;
      state->expired = true;
      boost::system::error_code ignored;
      socket->cancel(ignored);
    });
  }
  ~HandshakeDeadline() { disarm(); }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

  void disarm() {
    state_->disarmed = true;
    timer_.cancel();
  }
  // The error to report in place of the cancellation it caused.
  boost::system::error_code explain(const boost::system::error_code& ec) const {
    return state_->expired ? boost::system::error_code(beast::error::timeout) : ec;
  }

 private:
  struct State {
    bool disarmed = false;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

std::unexpected<std::string> handshake_failed(const boost::system::error_code& ec) {
  return std::unexpected(fmt::format("handshake failed: {}", ec.message()));
}

// Reads the opening request, headers only and at most `max_bytes` of them: a
// body the request may announce is never read.
asio::awaitable<std::expected<OpeningRequest, std::string>> read_opening_request(RelayStream& stream,
                                                                                 std::size_t max_bytes,
                                                                                 const HandshakeDeadline& deadline) {
  beast::flat_buffer buffer(max_bytes);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(max_bytes));
  auto [read_error, read_bytes] = co_await http::async_read_header(stream.next_layer(), buffer, parser, as_result);
  if (read_error) co_return handshake_failed(deadline.explain(read_error));
  auto request = parser.release();
  if (auto ec = check_opening_request(request)) co_return handshake_failed(ec);
  co_return request;
}

// Answers the opening request with 101 and returns its query text.
asio::awaitable<std::expected<std::string, std::string>> complete_handshake(RelayStream& stream,
                                                                            const OpeningRequest& request,
                                                                            const HandshakeDeadline& deadline,
                                                                            const RelayLimits& limits) {
  auto [accept_error] = co_await stream.async_accept(request, as_result);
  if (accept_error) co_return handshake_failed(deadline.explain(accept_error));
  // One frame per message: a video frame leaves in one write instead of one per 4 KiB.
  stream.auto_fragment(false);
  // A closing handshake the peer never finishes must not hold the connection.
  stream.set_option(websocket::stream_base::timeout{limits.handshake_timeout, websocket::stream_base::none(), false});
  co_return capture_query(request);
}

void park_host(std::uint64_t remote_id, ParkedHost host, WaitingHosts& hosts, const RelayConsole& console) {
  ParkedHost replaced;
  {
    auto map = hosts.lock();
    if (!map) return;
    auto& slot = (**map)[remote_id];
    replaced = std::exchange(slot, std::move(host));
  }
  // The host it replaces loses its TCP connection without a Close frame.
  replaced = {};
  console.out(fmt::format("relay: host {} waiting for a peer", remote_id));
}

asio::awaitable<void> serve_client(std::uint64_t remote_id, std::unique_ptr<RelayStream> client, WaitingHosts& hosts,
                                   const RelayConsole& console) {
  ParkedHost host;
  {
    auto map = hosts.lock();
    if (!map) co_return;
    if (auto entry = (**map).extract(remote_id)) host = std::move(entry.mapped());
  }

  if (!host.stream) {
    console.err(fmt::format("relay: no host waiting for remote_id {}", remote_id));
    // A Close frame from a server, unmasked and without payload. Written by
    // hand because the WebSocket layer's close would wait for the peer's reply.
    static constexpr unsigned char close_frame[] = {0x88, 0x00};
    co_await asio::async_write(client->next_layer(), asio::buffer(close_frame), as_result);
    co_return;
  }

  console.out(fmt::format("relay: pairing client with host {}", remote_id));
  using namespace asio::experimental::awaitable_operators;
  co_await (relay_pump(*host.stream, *client) && relay_pump(*client, *host.stream));
  console.out("relay: session ended");
}

}  // namespace

asio::awaitable<void> handle_relay_connection(tcp::socket socket, std::shared_ptr<WaitingHosts> hosts,
                                              std::shared_ptr<admission::Admission> admission,
                                              std::shared_ptr<const RelayConsole> console, RelayLimits limits,
                                              ConnectionTicket ticket) {
  auto stream = std::make_unique<RelayStream>(std::move(socket));
  std::expected<RelayQuery, std::string> parsed;
  {
    HandshakeDeadline deadline(*stream, limits.handshake_timeout);
    auto request = co_await read_opening_request(*stream, limits.max_opening_request_bytes, deadline);
    // The admission decision is made on the opening request alone, before the 101.
    std::expected<std::string, std::string> query = std::unexpected(std::string());
    if (!request) {
      query = std::unexpected(std::move(request.error()));
    } else if (auto refusal = admission_refusal(capture_query(*request), *admission)) {
      co_await answer_forbidden(stream->next_layer(), request->version());
      query = std::unexpected(std::move(*refusal));
    } else {
      query = co_await complete_handshake(*stream, *request, deadline, limits);
    }
    deadline.disarm();
    parsed = query ? parse_relay_query(*query) : std::unexpected(query.error());
  }
  if (!parsed) {
    console->err(fmt::format("relay: rejected connection: {}", parsed.error()));
    co_return;
  }
  if (parsed->role == RelayRole::Host) {
    park_host(parsed->remote_id, ParkedHost{std::move(stream), std::move(ticket)}, *hosts, *console);
  } else {
    co_await serve_client(parsed->remote_id, std::move(stream), *hosts, *console);
  }
}

}  // namespace harborvale::relay
