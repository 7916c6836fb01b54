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

using OpeningRequest = http::request<http::string_body>;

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

// Completes the server handshake and returns the request's query text, or the
// rejection text.
asio::awaitable<std::expected<std::string, std::string>> accept_websocket(RelayStream& stream,
                                                                          admission::Admission& admission) {
  const auto failed = [](const boost::system::error_code& ec) {
    return std::unexpected(fmt::format("handshake failed: {}", ec.message()));
  };
  beast::flat_buffer buffer;
  OpeningRequest request;
  auto [read_error, read_bytes] = co_await http::async_read(stream.next_layer(), buffer, request, as_result);
  if (read_error) co_return failed(read_error);
  if (auto ec = check_opening_request(request)) co_return failed(ec);
  if (auto refusal = admission_refusal(capture_query(request), admission)) {
    co_await answer_forbidden(stream.next_layer(), request.version());
    co_return std::unexpected(std::move(*refusal));
  }
  auto [accept_error] = co_await stream.async_accept(request, as_result);
  if (accept_error) co_return failed(accept_error);
  // One frame per message: a video frame leaves in one write instead of one per 4 KiB.
  stream.auto_fragment(false);
  co_return capture_query(request);
}

void park_host(std::uint64_t remote_id, std::unique_ptr<RelayStream> stream, WaitingHosts& hosts,
               const RelayConsole& console) {
  std::unique_ptr<RelayStream> replaced;
  {
    auto map = hosts.lock();
    if (!map) return;
    auto& slot = (**map)[remote_id];
    replaced = std::exchange(slot, std::move(stream));
  }
  // The host it replaces loses its TCP connection without a Close frame.
  replaced.reset();
  console.out(fmt::format("relay: host {} waiting for a peer", remote_id));
}

asio::awaitable<void> serve_client(std::uint64_t remote_id, std::unique_ptr<RelayStream> client, WaitingHosts& hosts,
                                   const RelayConsole& console) {
  std::unique_ptr<RelayStream> host;
  {
    auto map = hosts.lock();
    if (!map) co_return;
    if (auto entry = (**map).extract(remote_id)) host = std::move(entry.mapped());
  }

  if (!host) {
    console.err(fmt::format("relay: no host waiting for remote_id {}", remote_id));
    // A Close frame from a server, unmasked and without payload. Written by
    // hand because the WebSocket layer's close would wait for the peer's reply.
    static constexpr unsigned char close_frame[] = {0x88, 0x00};
    co_await asio::async_write(client->next_layer(), asio::buffer(close_frame), as_result);
    co_return;
  }

  console.out(fmt::format("relay: pairing client with host {}", remote_id));
  using namespace asio::experimental::awaitable_operators;
  co_await (relay_pump(*host, *client) && relay_pump(*client, *host));
  console.out("relay: session ended");
}

}  // namespace

asio::awaitable<void> handle_relay_connection(tcp::socket socket, std::shared_ptr<WaitingHosts> hosts,
                                              std::shared_ptr<admission::Admission> admission,
                                              std::shared_ptr<const RelayConsole> console) {
  auto stream = std::make_unique<RelayStream>(std::move(socket));
  const auto query = co_await accept_websocket(*stream, *admission);
  const auto parsed = query ? parse_relay_query(*query) : std::unexpected(query.error());
  if (!parsed) {
    console->err(fmt::format("relay: rejected connection: {}", parsed.error()));
    co_return;
  }
  if (parsed->role == RelayRole::Host) {
    park_host(parsed->remote_id, std::move(stream), *hosts, *console);
  } else {
    co_await serve_client(parsed->remote_id, std::move(stream), *hosts, *console);
  }
}

}  // namespace harborvale::relay
