#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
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
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "harborvale/relay/relay_server.hpp"
#include "harborvale/relay_address/relay_credentials.hpp"
#include "harborvale/relay_address/relay_query.hpp"
#include "parked_host.hpp"
#include "relay_context.hpp"
#include "relay_pump.hpp"

namespace harborvale::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using relay_address::parse_relay_query;
using relay_address::RelayQuery;
using relay_address::RelayRole;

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
// handed over: the layer would answer a refused request with 400, while a
// request that is no WebSocket opening gets no HTTP answer from the relay.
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

// What a connection brings to be admitted: the value of its credential
// header where it sends one, which alone decides, else the query's value, as
// earlier clients send it. A header given twice or longer than any credential
// brings nothing.
std::optional<std::string_view> credential(const OpeningRequest& request, std::string_view header,
                                           const std::optional<std::string>& in_query) {
  const auto [first, last] = request.equal_range(header);
  if (first == last) return in_query ? std::optional<std::string_view>(*in_query) : std::nullopt;
  if (std::next(first) != last || first->value().size() > relay_address::kMaxCredentialHeaderBytes) {
    return std::nullopt;
  }
  return std::string_view(first->value());
}

std::optional<std::string_view> ticket_of(const OpeningRequest& request, const RelayQuery& query) {
  return credential(request, relay_address::kTicketHeader, query.session);
}

// The relay's one admission decision, made before the handshake: a host must
// bring the secret its remote ID is bound to, a viewer a ticket for that ID.
// A viewer's ticket is only checked here, and used up once its host is found
// parked: a viewer that meets no host keeps it for the rest of its minute.
std::optional<std::string> admission_refusal(const OpeningRequest& request, const RelayQuery& query,
                                             admission::Admission& admission) {
  return query.role == RelayRole::Host
             ? admission.admit_host(query.remote_id,
                                    credential(request, relay_address::kNodeSecretHeader, query.node_secret))
             : admission.check_client(query.remote_id, ticket_of(request, query));
}

bool host_is_parked(WaitingHosts& hosts, std::uint64_t remote_id) {
  auto map = hosts.lock();
  if (!map) return false;
  const auto it = (**map).find(remote_id);
  return it != (**map).end() && it->second.parked;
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

// Why a connection is refused, and the HTTP status it is answered with, if any.
struct Refusal {
  std::string reason;
  std::optional<http::status> status = std::nullopt;
};

std::unexpected<Refusal> handshake_failed(const boost::system::error_code& ec,
                                          std::optional<http::status> status = std::nullopt) {
  return std::unexpected(Refusal{fmt::format("handshake failed: {}", ec.message()), status});
}

// Reads the opening request, headers only and at most `max_bytes` of them: a
// body the request may announce is never read.
asio::awaitable<std::expected<OpeningRequest, Refusal>> read_opening_request(RelayStream& stream,
                                                                             std::size_t max_bytes,
                                                                             const HandshakeDeadline& deadline) {
  beast::flat_buffer buffer(max_bytes);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(max_bytes));
  auto [read_error, read_bytes] = co_await http::async_read_header(stream.next_layer(), buffer, parser, as_result);
  if (read_error == http::error::header_limit) {
    co_return handshake_failed(read_error, http::status::request_header_fields_too_large);
  }
  if (read_error) co_return handshake_failed(deadline.explain(read_error));
  auto request = parser.release();
  if (auto ec = check_opening_request(request)) co_return handshake_failed(ec);
  co_return request;
}

// Answers a refused opening request, then reads and forgets what the peer
// still sends until it closes or the handshake's deadline passes: closing with
// unread input would reset the connection, and the answer might be lost.
asio::awaitable<void> answer_refusal(tcp::socket& socket, http::status status, unsigned version) {
  http::response<http::empty_body> answer(status, version);
  answer.keep_alive(false);
  answer.prepare_payload();
  auto [write_error, written] = co_await http::async_write(socket, answer, as_result);
  if (write_error) co_return;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<char> discarded(4096);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(discarded), as_result);
    if (ec) co_return;
  }
}

// Answers the opening request with 101.
asio::awaitable<std::expected<void, Refusal>> complete_handshake(RelayStream& stream, const OpeningRequest& request,
                                                                 const HandshakeDeadline& deadline,
                                                                 const RelayLimits& limits) {
  auto [accept_error] = co_await stream.async_accept(request, as_result);
  if (accept_error) co_return handshake_failed(deadline.explain(accept_error));
  // One frame per message: a video frame leaves in one write instead of one per 4 KiB.
  stream.auto_fragment(false);
  // A closing handshake the peer never finishes must not hold the connection.
  stream.set_option(websocket::stream_base::timeout{limits.handshake_timeout, websocket::stream_base::none(), false});
  co_return std::expected<void, Refusal>{};
}

// Checks the opening request in the order its answers are given, before any upgrade.
std::expected<RelayQuery, Refusal> admit(const OpeningRequest& request, RelayContext& relay) {
  auto query = parse_relay_query(capture_query(request));
  if (!query) return std::unexpected(Refusal{std::move(query.error()), http::status::bad_request});
  if (auto refusal = admission_refusal(request, *query, *relay.admission)) {
    return std::unexpected(Refusal{std::move(*refusal), http::status::forbidden});
  }
  return std::move(*query);
}

// Counts a trusted proxy's connection under the client its opening request
// names, as a direct connection from that client was counted when accepted.
std::expected<void, std::string> count_named_client(const OpeningRequest& request, const tcp::socket& socket,
                                                    RelayContext& relay, AddressCounts::Places& places) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec).address().to_string();
  auto counted = relay.addresses->admit(relay.limits.trusted_proxies.client_key_of(peer, request));
  if (!counted) return std::unexpected(std::move(counted.error()));
  places.connection = std::shared_ptr<void>(
      nullptr, [held = std::move(places.connection), place = std::move(counted->connection)](void*) {});
  places.handshake = std::move(counted->handshake);
  places.address = std::move(counted->address);
  return {};
}

// A host's place among the host connections of its address, taken before
// the upgrade so that a refused one is told why.
std::expected<AddressCounts::HostPlace, Refusal> take_host_place(std::uint64_t remote_id, const std::string& address,
                                                                 RelayContext& relay) {
  const bool own_id_there = ParkedHost::holds_connection_from(*relay.hosts, remote_id, address);
  auto place = relay.addresses->admit_host(address, own_id_there);
  if (!place) return std::unexpected(Refusal{std::move(place.error()), http::status::service_unavailable});
  return std::move(*place);
}

asio::awaitable<void> pair_viewer(std::uint64_t remote_id, std::unique_ptr<RelayStream> viewer,
                                  std::shared_ptr<void> place, std::shared_ptr<RelayContext> relay) {
  std::shared_ptr<ParkedHost> host;
  {
    auto map = relay->hosts->lock();
    if (!map) co_return;
    if (const auto it = (**map).find(remote_id); it != (**map).end()) host = std::move(it->second.parked);
  }
  if (!host) {
    // The host went between the check before the upgrade and now.
    relay->print_no_host(remote_id);
    co_await send_bare_close(*viewer);
    co_return;
  }
  ParkedHost::take_viewer(std::move(host), remote_id, std::move(viewer), std::move(place), relay);
}

}  // namespace

void RelayContext::print_no_host(std::uint64_t remote_id) {
  refusals.print(fmt::format("relay: no host waiting for remote_id {}", remote_id));
}

asio::awaitable<void> handle_relay_connection(tcp::socket socket, std::shared_ptr<RelayContext> relay,
                                              AddressCounts::Places places) {
  auto stream = std::make_unique<RelayStream>(std::move(socket));
  const auto& limits = relay->limits;
  std::expected<RelayQuery, Refusal> admitted;
  AddressCounts::HostPlace host_place;
  {
    HandshakeDeadline deadline(*stream, limits.handshake_timeout);
    auto request = co_await read_opening_request(*stream, limits.max_opening_request_bytes, deadline);
    if (request && places.address.empty()) {
      if (auto counted = count_named_client(*request, stream->next_layer(), *relay, places); !counted) {
        // Closed unanswered, as a direct connection beyond its address's share is.
        relay->refusals.print(fmt::format("relay: rejected connection: {}", counted.error()));
        co_return;
      }
    }
    if (!request) {
      admitted = std::unexpected(std::move(request.error()));
    } else if (admitted = admit(*request, *relay);
               admitted && admitted->role == RelayRole::Client && !host_is_parked(*relay->hosts, admitted->remote_id)) {
      relay->print_no_host(admitted->remote_id);
      co_await answer_refusal(stream->next_layer(), http::status::not_found, request->version());
      co_return;
    } else if (admitted) {
      if (admitted->role == RelayRole::Host) {
        if (auto place = take_host_place(admitted->remote_id, places.address, *relay)) {
          host_place = std::move(*place);
        } else {
          admitted = std::unexpected(std::move(place.error()));
        }
      } else if (auto refused = relay->admission->admit_client(admitted->remote_id, ticket_of(*request, *admitted))) {
        // Another viewer used the same ticket meanwhile.
        admitted = std::unexpected(Refusal{std::move(*refused), http::status::forbidden});
      }
      if (admitted) {
        if (auto done = co_await complete_handshake(*stream, *request, deadline, limits); !done) {
          admitted = std::unexpected(std::move(done.error()));
        }
      }
    }
    if (!admitted) {
      relay->refusals.print(fmt::format("relay: rejected connection: {}", admitted.error().reason));
      if (admitted.error().status) {
        co_await answer_refusal(stream->next_layer(), *admitted.error().status, request ? request->version() : 11);
      }
      co_return;
    }
    deadline.disarm();
  }
  places.handshake.reset();
  if (admitted->role == RelayRole::Host) {
    auto host = std::make_shared<ParkedHost>(std::move(stream), std::move(places.connection), places.address,
                                             std::move(host_place.place), limits);
    if (!ParkedHost::park(admitted->remote_id, host, host_place.over_bound, *relay)) co_return;
    co_await ParkedHost::wait_for_viewer(std::move(host), admitted->remote_id, relay);
  } else {
    co_await pair_viewer(admitted->remote_id, std::move(stream), std::move(places.connection), relay);
  }
}

}  // namespace harborvale::relay
