#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <array>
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

// Wakes the one coroutine waiting on it: a timer that never expires and is
// cancelled to wake. The runtime owns the waiting operation, so a session
// still waiting when the runtime is torn down is released with it. Both
// coroutines of a direction run on the session's strand, so a waiter checks
// its condition before waiting and no wake-up can be missed.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() {
    waiting_ = true;
    co_await timer_.async_wait(as_result);
    waiting_ = false;
  }
  // Cancelling takes the runtime's timer lock: only done when someone waits.
  void notify() {
    if (waiting_) timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool waiting_ = false;
};

// What one direction has read and not yet written, in the order it was read.
// The WebSocket layer consumes Pings and Pongs inside its reads and reports
// them through its control callback, at any time during a read, so they cannot
// be written by the reading coroutine itself: a writer coroutine takes them,
// and the messages too so that nothing overtakes anything. Two message buffers
// let the next message be read while the one before it is still being written;
// the reader waits only when both hold a message, so at most two pile up.
struct Outbox {
  explicit Outbox(const asio::any_io_executor& executor) : wake_writer(executor), wake_reader(executor) {}

  enum class Kind : std::uint8_t { Message, Ping, Pong };
  struct Item {
    Kind kind;
    bool binary = false;       // a message's type, as read
    std::uint8_t buffer = 0;   // which of `messages` holds it
    websocket::ping_data payload;
  };

  std::deque<Item> pending;
  std::array<beast::flat_buffer, 2> messages;
  std::array<bool, 2> in_use{};
  // The peer's Close was read: the other side gets its Close after what was
  // read before it, without waiting for the closer's TCP connection to end.
  bool close_read = false;
  bool write_failed = false;
  bool reading_done = false;
  Wakeup wake_writer;
  Wakeup wake_reader;
};

asio::awaitable<void> read_side(RelayStream& from, Outbox& outbox) {
  for (;;) {
    while (outbox.in_use[0] && outbox.in_use[1] && !outbox.write_failed) co_await outbox.wake_reader.wait();
    if (outbox.write_failed) break;
    // The first buffer whenever it is free: a session whose writes keep up
    // never touches the second one, so it costs no memory.
    const std::uint8_t next = outbox.in_use[0] ? 1 : 0;
    auto& buffer = outbox.messages[next];
    auto [read_error, read_bytes] = co_await from.async_read(buffer, as_result);
    if (read_error) break;
    outbox.in_use[next] = true;
    outbox.pending.push_back({Outbox::Kind::Message, from.got_binary(), next, {}});
    outbox.wake_writer.notify();
  }
  outbox.reading_done = true;
  outbox.wake_writer.notify();
}

// The layer allows one ping or pong in flight per stream, so all go one by one.
asio::awaitable<void> write_side(RelayStream& to, Outbox& outbox) {
  for (;;) {
    while (!outbox.pending.empty()) {
      const auto item = outbox.pending.front();
      outbox.pending.pop_front();
      if (item.kind == Outbox::Kind::Message) {
        auto& buffer = outbox.messages[item.buffer];
        if (!outbox.write_failed) {
          to.binary(item.binary);
          auto [write_error, written] = co_await to.async_write(buffer.data(), as_result);
          outbox.write_failed = static_cast<bool>(write_error);
        }
        buffer.consume(buffer.size());
        outbox.in_use[item.buffer] = false;
        outbox.wake_reader.notify();
      } else if (!outbox.write_failed && to.is_open()) {
        if (item.kind == Outbox::Kind::Ping) {
          co_await to.async_ping(item.payload, as_result);
        } else {
          co_await to.async_pong(item.payload, as_result);
        }
      }
    }
    if (outbox.close_read && to.is_open()) co_await to.async_close(websocket::close_reason{}, as_result);
    if (outbox.reading_done) co_return;
    co_await outbox.wake_writer.wait();
  }
}

}  // namespace

asio::awaitable<void> relay_pump(RelayStream& from, RelayStream& to) {
  Outbox outbox(co_await asio::this_coro::executor);
  from.control_callback([&outbox](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) {
      outbox.close_read = true;
      outbox.wake_writer.notify();
      return;
    }
    if (outbox.pending.size() >= kMaxWaitingControlFrames) return;
    const auto control = kind == websocket::frame_type::ping ? Outbox::Kind::Ping : Outbox::Kind::Pong;
    outbox.pending.push_back({control, false, 0, websocket::ping_data(payload.data(), payload.size())});
    outbox.wake_writer.notify();
  });

  using namespace asio::experimental::awaitable_operators;
  co_await (read_side(from, outbox) && write_side(to, outbox));
  from.control_callback();

  if (to.is_open()) co_await to.async_close(websocket::close_reason{}, as_result);
}

}  // namespace harborvale::relay
