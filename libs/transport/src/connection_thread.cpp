#include "connection_thread.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <chrono>
#include <span>

#include "harborvale/platform/socket_bounds.hpp"
#include "harborvale/protocol/wire.hpp"
#include "layer_error.hpp"
#include "tls.hpp"
#include "websocket_url.hpp"

namespace harborvale::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr auto kTick = 20ms;
// How often a connection attempt looks whether `connect` still waits for it.
constexpr auto kAbandonCheck = 250ms;
// Bounds only the closing handshake: after our Close (or the peer's) the peer's
// answer is not needed, so a silent peer must not hold up `disconnect`.
constexpr auto kClosingHandshakeLimit = 1s;
// A message leaves in pieces of this size, each one WebSocket frame and one
// write. Between two pieces the layer gives up its write lock, so a Pong that
// the read side owes waits behind at most one piece (under a second at
// 20 KB/s) rather than a whole frame; and each piece the socket accepts shows
// that the write is moving. Large enough that a frame takes about ten writes.
constexpr std::size_t kWritePieceBytes = 16 * 1024;

using PlainStream = websocket::stream<tcp::socket>;
using SecureStream = websocket::stream<asio::ssl::stream<tcp::socket>>;

// What the connection thread keeps for one link to the relay: the channels
// to its handle and how far closing has come.
struct RelayLink {
  ConnectOptions options;
  base::Sender<ConnectResult> result;
  base::Receiver<OutboundCommand> commands;
  EventSender events;
  VideoFrameSlot slot;
  bool closing = false;  // our Close frame is on its way; the read side ends quietly
  // The layer answers a Close frame before it reports it, and a peer that drops
  // the connection right after its Close turns that answer into a write error;
  // the peer has still closed properly.
  bool close_received = false;
  // When the layer began closing the connection on its own (see end_layer_close).
  std::optional<std::chrono::steady_clock::time_point> layer_closing_since;
  // The last time anything arrived: a piece of a message or a control frame.
  // Time the read spent held behind our own write is added to it afterwards.
  std::chrono::steady_clock::time_point last_received = std::chrono::steady_clock::now();
  // A message or our Ping is being written, and when it last moved: when it
  // began, or when the socket last accepted a piece of it.
  bool writing = false;
  std::chrono::steady_clock::time_point write_moved_at = std::chrono::steady_clock::now();
  // A Ping arrived during a write: the read waits to send its Pong until the
  // current piece is accepted, and nothing the relay sends meanwhile is read.
  bool read_held = false;
  bool deadline_passed = false;  // the connection is being dropped; nothing more is reported
};

// Reports how the connection ended. Past the queue's limits it is the last
// word all the same: nothing that waits will be used any more.
void report_end(RelayLink& link, TransportEvent event) {
  if (link.events.put(event) == EventSender::Put::Full) link.events.put_last(std::move(event));
}

void write_began(RelayLink& link) {
  link.writing = true;
  link.write_moved_at = std::chrono::steady_clock::now();
}

// The socket accepted a piece: the write moved, and a read held for its Pong
// goes on, so the time it was held does not count against the relay.
void write_moved(RelayLink& link) {
  const auto now = std::chrono::steady_clock::now();
  link.write_moved_at = now;
  if (link.read_held) {
    link.read_held = false;
    link.last_received = now;
  }
}

void write_ended(RelayLink& link) {
  write_moved(link);
  link.writing = false;
}

using Opened = std::expected<void, std::string>;

asio::awaitable<Opened> open_tcp(tcp::socket& socket, const WebSocketUrl& url) {
  tcp::resolver resolver(socket.get_executor());
  auto [resolve_error, addresses] = co_await resolver.async_resolve(url.host, url.port, as_result);
  // A name that exists nowhere has no addresses, which is what the user needs to hear.
  if (addresses.empty() || resolve_error == asio::error::host_not_found) {
    co_return std::unexpected(std::string("IO error: could not resolve to any address"));
  }
  if (resolve_error) co_return std::unexpected(fmt::format("IO error: {}", resolve_error.message()));
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, addresses, as_result);
  if (connect_error) co_return std::unexpected(layer_error_text(connect_error));
  // Input events are small and a frame's last segment is short: neither may
  // wait for the acknowledgement of what went before.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // What waits unsent in the kernel cannot be replaced by a newer frame and
  // delays our Pongs; a socket left unbounded still works, only less current.
  (void)platform::bound_unsent_bytes(static_cast<platform::NativeSocket>(socket.native_handle()));
  co_return Opened{};
}

asio::awaitable<Opened> open_tls(asio::ssl::stream<tcp::socket>& stream, const WebSocketUrl& url) {
  if (!is_valid_server_name(url.host)) co_return std::unexpected(std::string("TLS error: Invalid DNS name"));
  boost::system::error_code ip_check;
  (void)asio::ip::make_address(url.host, ip_check);
  // Server Name Indication carries names only, never addresses.
  if (ip_check && SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) != 1) {
    co_return std::unexpected(std::string("TLS error: Invalid DNS name"));
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_result);
  if (ec) co_return std::unexpected(fmt::format("TLS error: {}", ec.message()));
  co_return Opened{};
}

template <class Stream>
asio::awaitable<Opened> open_connection(Stream& ws, const WebSocketUrl& url, const ConnectOptions::Headers& headers) {
  if (auto opened = co_await open_tcp(beast::get_lowest_layer(ws), url); !opened) co_return opened;
  if constexpr (std::is_same_v<Stream, SecureStream>) {
    if (auto opened = co_await open_tls(ws.next_layer(), url); !opened) co_return opened;
  }
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target, as_result);
  if (ec == websocket::error::upgrade_declined) {
    co_return std::unexpected(fmt::format("HTTP error: {} {}", response.result_int(), response.reason()));
  }
  if (ec) co_return std::unexpected(layer_error_text(ec));
  co_return Opened{};
}

// Completes once `connect` has stopped waiting for this attempt.
asio::awaitable<void> until_abandoned(const base::Sender<ConnectResult>& result) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (result.receiver_alive()) {
    timer.expires_after(kAbandonCheck);
    co_await timer.async_wait(as_result);
  }
}

template <class Stream>
asio::awaitable<bool> write_message(Stream& ws, const protocol::ControlMessage& message, RelayLink& link) {
  auto bytes = protocol::encode_control_message(message);
  if (!bytes) {
    if (link.events.put(TransportEvent::Error{fmt::format("encode failed: {}", bytes.error())}) ==
        EventSender::Put::Full) {
      link.events.put_last(TransportEvent::Error{event_queue_full_text()});
      co_return false;
    }
    co_return true;
  }
  ws.binary(true);
  std::span<const std::uint8_t> rest(*bytes);
  write_began(link);
  do {
    const auto piece = rest.first(std::min(rest.size(), kWritePieceBytes));
    rest = rest.subspan(piece.size());
    auto [ec, written] = co_await ws.async_write_some(rest.empty(), asio::buffer(piece.data(), piece.size()), as_result);
    // Our own deadline closed the socket: that end has been reported.
    if (link.deadline_passed) co_return false;
    if (ec) {
      report_end(link, TransportEvent::Disconnected{});
      co_return false;
    }
    write_moved(link);
  } while (!rest.empty());
  write_ended(link);
  co_return true;
}

// The text of a read failure. After end_layer_close the layer may report how
// its wait ended rather than why it closed.
std::string read_failure_text(const boost::system::error_code& ec, const RelayLink& link) {
  if (link.layer_closing_since && ec.category() != boost::system::error_code(websocket::error::closed).category()) {
    return "WebSocket protocol error: the peer broke the WebSocket protocol";
  }
  return layer_error_text(ec);
}

// The layer closes the connection by itself when the peer sends its Close or
// breaks the protocol (a control frame over 125 bytes, text that is not UTF-8,
// an unknown opcode): it sends its own Close and then waits, without any time
// limit, for the peer to end the TCP stream, and only then completes the read
// with the reason. The reason is known by then, so the wait is cut short: the
// read side of the socket is shut, which ends it at once where the system
// reports end-of-stream to a pending read; elsewhere the socket is closed
// after the closing-handshake limit.
template <class Stream>
void end_layer_close(Stream& ws, RelayLink& link) {
  auto& socket = beast::get_lowest_layer(ws);
  boost::system::error_code ignored;
  const auto now = std::chrono::steady_clock::now();
  if (!link.layer_closing_since) {
    link.layer_closing_since = now;
    socket.shutdown(tcp::socket::shutdown_receive, ignored);
  } else if (now - *link.layer_closing_since >= kClosingHandshakeLimit) {
    socket.close(ignored);
  }
}

template <class Stream>
asio::awaitable<void> read_side(Stream& ws, RelayLink& link) {
  ws.control_callback([&link](websocket::frame_type kind, beast::string_view) {
    link.last_received = std::chrono::steady_clock::now();
    // The layer takes the write lock for the Pong, which a write holds.
    if (kind == websocket::frame_type::ping && link.writing) link.read_held = true;
    if (kind == websocket::frame_type::close) link.close_received = true;
  });
  beast::flat_buffer buffer;
  for (;;) {
    // Piece by piece, so that a large message arriving slowly counts as the
    // peer being alive for as long as its bytes keep coming.
    auto [ec, size] = co_await ws.async_read_some(buffer, 0, as_result);
    if (link.closing || link.deadline_passed) co_return;
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    if (ec == websocket::error::closed || (ec && link.close_received)) {
      report_end(link, TransportEvent::Disconnected{});
      co_return;
    }
    if (ec) {
      report_end(link, TransportEvent::Error{read_failure_text(ec, link)});
      co_return;
    }
    link.last_received = std::chrono::steady_clock::now();
    if (!ws.is_message_done()) continue;
    if (ws.got_binary()) {
      const auto data = buffer.cdata();
      const std::span bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
      auto message = protocol::decode_control_message(bytes);
      EventSender::Put put;
      if (message) {
        put = link.events.put(TransportEvent::Message{std::move(*message)}, bytes.size());
        if (put == EventSender::Put::ReceiverGone) co_return;
      } else {
        auto text = fmt::format("invalid frame: {}", message.error());
        const auto weight = text.size();
        put = link.events.put(TransportEvent::Error{std::move(text)}, weight);
      }
      if (put == EventSender::Put::Full) {
        link.events.put_last(TransportEvent::Error{event_queue_full_text()});
        co_return;
      }
    }
    buffer.consume(buffer.size());
  }
}

// Ends the connection when the relay fails either count, each over the
// deadline: nothing arrived during time we were reading (a completed write
// proves nothing, its bytes may sit in a buffer in front of a dead path), or
// a write made no progress (the socket's unsent bytes are bounded, so a
// socket that accepts nothing means a relay that takes nothing). Time the
// read waits behind our own write is not counted: the write's own count
// covers it. The socket is closed rather than closed politely: nothing sent
// on this path would arrive anyway.
template <class Stream>
asio::awaitable<void> deadline_watch(Stream& ws, RelayLink& link) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = relay_address::relay_receive_deadline(link.options.ping_interval);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string reason;
  for (;;) {
    const auto receive_due = link.read_held ? Clock::time_point::max() : link.last_received + deadline;
    const auto write_due = link.writing ? link.write_moved_at + deadline : Clock::time_point::max();
    const auto now = Clock::now();
    if (now >= receive_due) {
      reason = receive_deadline_text(deadline);
      break;
    }
    if (now >= write_due) {
      reason = stuck_write_text(deadline);
      break;
    }
    // A count that starts during the wait falls due after it ends (the wait
    // is at most a deadline), so waking at the earliest due is enough.
    timer.expires_at(std::min({receive_due, write_due, now + deadline}));
    auto [wait_error] = co_await timer.async_wait(as_result);
    if (wait_error) co_return;
  }
  if (link.closing) co_return;
  link.deadline_passed = true;
  report_end(link, TransportEvent::Error{std::move(reason)});
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

template <class Stream>
asio::awaitable<void> write_side(Stream& ws, RelayLink& link) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Missed ticks are not skipped: a late tick is followed by the ones it missed.
  auto next_tick = std::chrono::steady_clock::now();
  auto next_ping = next_tick + link.options.ping_interval;
  for (;;) {
    timer.expires_at(next_tick);
    auto [wait_error] = co_await timer.async_wait(as_result);
    if (wait_error || link.deadline_passed) co_return;
    next_tick += kTick;
    if (!link.closing && !ws.is_open()) {
      // Nothing more may be written; the read side reports the end.
      end_layer_close(ws, link);
      continue;
    }

    if (const auto now = std::chrono::steady_clock::now(); now >= next_ping) {
      next_ping = now + link.options.ping_interval;
      write_began(link);
      auto [ping_error] = co_await ws.async_ping({}, as_result);
      if (link.deadline_passed) co_return;
      if (ping_error) {
        report_end(link, TransportEvent::Disconnected{});
        co_return;
      }
      write_ended(link);
    }

    std::optional<protocol::ControlMessage> frame;
    if (auto waiting = link.slot->lock()) frame = std::exchange(**waiting, std::nullopt);
    if (frame && !co_await write_message(ws, *frame, link)) co_return;

    for (;;) {
      auto command = link.commands.try_recv();
      if (!command) {
        // The handle is gone: end without a Close frame.
        if (command.error() == base::RecvError::Disconnected) co_return;
        break;
      }
      if (auto* send = std::get_if<OutboundCommand::Send>(&*command)) {
        if (!co_await write_message(ws, send->message, link)) co_return;
        continue;
      }
      link.closing = true;
      co_await ws.async_close(websocket::close_reason{}, as_result);
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<void> run_connection(Stream& ws, const WebSocketUrl& url, RelayLink& link) {
  using namespace asio::experimental::awaitable_operators;
  auto attempt = co_await (open_connection(ws, url, link.options.headers) || until_abandoned(link.result));
  if (attempt.index() == 1) co_return;
  auto& opened = std::get<0>(attempt);
  if (!opened) {
    (void)link.result.send(std::unexpected(std::move(opened.error())));
    co_return;
  }
  if (!link.result.send(ConnectResult{})) co_return;
  (void)link.events.put(TransportEvent::Connected{});

  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kClosingHandshakeLimit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.auto_fragment(true);
  ws.write_buffer_bytes(kWritePieceBytes);

  link.last_received = std::chrono::steady_clock::now();
  co_await (read_side(ws, link) || write_side(ws, link) || deadline_watch(ws, link));
}

asio::awaitable<void> relay_task(std::string url, RelayLink link) {
  auto parsed = parse_websocket_url(url);
  if (!parsed) {
    (void)link.result.send(std::unexpected(std::move(parsed.error())));
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  if (parsed->secure) {
    SecureStream ws(executor, tls_client_context());
    co_await run_connection(ws, *parsed, link);
  } else {
    PlainStream ws(executor);
    co_await run_connection(ws, *parsed, link);
  }
}

}  // namespace

namespace {

std::string deadline_amount(std::chrono::milliseconds deadline) {
  return deadline.count() % 1000 == 0 ? fmt::format("{} s", deadline.count() / 1000)
                                      : fmt::format("{} ms", deadline.count());
}

}  // namespace

std::string receive_deadline_text(std::chrono::milliseconds deadline) {
  return fmt::format("IO error: nothing received from the relay for {}", deadline_amount(deadline));
}

std::string stuck_write_text(std::chrono::milliseconds deadline) {
  return fmt::format("IO error: nothing could be sent to the relay for {}", deadline_amount(deadline));
}

void run_transport_thread(std::string url, ConnectOptions options, base::Sender<ConnectResult> result,
                          base::Receiver<OutboundCommand> commands, EventSender events, VideoFrameSlot slot) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const boost::system::system_error& e) {
    (void)result.send(std::unexpected(e.code().message()));
    return;
  }
  asio::co_spawn(*runtime,
                 relay_task(std::move(url), RelayLink{.options = std::move(options),
                                                       .result = std::move(result),
                                                       .commands = std::move(commands),
                                                       .events = std::move(events),
                                                       .slot = std::move(slot),
                                                       .layer_closing_since = std::nullopt}),
                 [](std::exception_ptr fault) {
                   if (fault) std::rethrow_exception(fault);
                 });
  runtime->run();
}

}  // namespace harborvale::transport
