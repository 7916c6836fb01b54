#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <deque>

#include "harborvale/relay/relay_server.hpp"

namespace harborvale::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Pings and Pongs arrive while a read is under way, so the reader cannot stop
// for them: a peer that pings without pause towards one that does not read
// would otherwise grow this queue for as long as the session lasts. Beyond
// this many waiting, further ones are dropped; they carry no data.
constexpr std::size_t kMaxWaitingControlFrames = 256;

// What one direction has read and not yet written, in the order it was read.
// The WebSocket layer consumes Pings and Pongs inside its reads and reports
// them through its control callback, at any time during a read, so they cannot
// be written by the reading coroutine itself: a writer coroutine takes them,
// and the messages too so that nothing overtakes anything. The reader waits
// for each message to be written before it reads on, so nothing piles up.
struct Outbox {
  explicit Outbox(const asio::any_io_executor& executor)
      : wake_writer(executor, asio::steady_timer::time_point::max()),
        wake_reader(executor, asio::steady_timer::time_point::max()) {}

  struct Item {
    websocket::frame_type control;  // ping or pong; unused for a message
    websocket::ping_data payload;
    bool is_message = false;
  };

  std::deque<Item> pending;
  // The peer's Close was read: the other side gets its Close after what was
  // read before it, without waiting for the closer's TCP connection to end.
  bool close_read = false;
  beast::flat_buffer message;  // the one message waiting, as read
  bool message_written = false;
  bool write_failed = false;
  bool reading_done = false;
  // Timers that never expire, cancelled to wake the other side.
  asio::steady_timer wake_writer;
  asio::steady_timer wake_reader;
};

asio::awaitable<void> read_side(RelayStream& from, Outbox& outbox) {
  for (;;) {
    auto [read_error, read_bytes] = co_await from.async_read(outbox.message, as_result);
    if (read_error) break;
    outbox.pending.push_back({websocket::frame_type::ping, {}, true});
    outbox.wake_writer.cancel();
    while (!outbox.message_written) co_await outbox.wake_reader.async_wait(as_result);
    outbox.message_written = false;
    outbox.message.consume(outbox.message.size());
    if (outbox.write_failed) break;
  }
  outbox.reading_done = true;
  outbox.wake_writer.cancel();
}

// The layer allows one ping or pong in flight per stream, so all go one by one.
asio::awaitable<void> write_side(RelayStream& from, RelayStream& to, Outbox& outbox) {
  for (;;) {
    while (!outbox.pending.empty()) {
      const auto item = outbox.pending.front();
      outbox.pending.pop_front();
      if (item.is_message) {
        if (!outbox.write_failed) {
          to.binary(from.got_binary());
          auto [write_error, written] = co_await to.async_write(outbox.message.data(), as_result);
          outbox.write_failed = static_cast<bool>(write_error);
        }
        outbox.message_written = true;
        outbox.wake_reader.cancel();
      } else if (!outbox.write_failed && to.is_open()) {
        if (item.control == websocket::frame_type::ping) {
          co_await to.async_ping(item.payload, as_result);
        } else {
          co_await to.async_pong(item.payload, as_result);
        }
      }
    }
    if (outbox.close_read && to.is_open()) co_await to.async_close(websocket::close_reason{}, as_result);
    if (outbox.reading_done) co_return;
    co_await outbox.wake_writer.async_wait(as_result);
  }
}

}  // namespace

asio::awaitable<void> relay_pump(RelayStream& from, RelayStream& to) {
  Outbox outbox(co_await asio::this_coro::executor);
  from.control_callback([&outbox](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) {
      outbox.close_read = true;
      outbox.wake_writer.cancel();
      return;
    }
    if (outbox.pending.size() >= kMaxWaitingControlFrames) return;
    outbox.pending.push_back({kind, websocket::ping_data(payload.data(), payload.size())});
    outbox.wake_writer.cancel();
  });

  using namespace asio::experimental::awaitable_operators;
  co_await (read_side(from, outbox) && write_side(from, to, outbox));
  from.control_callback();

  if (to.is_open()) co_await to.async_close(websocket::close_reason{}, as_result);
}

}  // namespace harborvale::relay
