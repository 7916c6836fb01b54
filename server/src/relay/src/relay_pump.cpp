#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <deque>
#include <utility>

#include "harborvale/relay/relay_server.hpp"

namespace harborvale::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Pings and Pongs read from one side, waiting to be passed to the other. The
// WebSocket layer consumes control frames inside its reads, so they reach us
// through its control callback instead of as messages.
struct ControlFrames {
  explicit ControlFrames(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}

  std::deque<std::pair<websocket::frame_type, websocket::ping_data>> pending;
  asio::steady_timer wake;  // never expires; cancelled to wake the forwarder
  bool reading_done = false;
};

asio::awaitable<void> pass_messages(RelayStream& from, RelayStream& to, ControlFrames& frames) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_error, read_bytes] = co_await from.async_read(buffer, as_result);
    if (read_error) break;
    to.binary(from.got_binary());
    auto [write_error, written] = co_await to.async_write(buffer.data(), as_result);
    buffer.consume(buffer.size());
    if (write_error) break;
  }
  frames.reading_done = true;
  frames.wake.cancel();
}

// The layer allows one ping or pong in flight per stream, so they go one by one.
asio::awaitable<void> forward_control_frames(RelayStream& to, ControlFrames& frames) {
  for (;;) {
    while (!frames.pending.empty()) {
      auto [kind, payload] = std::move(frames.pending.front());
      frames.pending.pop_front();
      if (!to.is_open()) continue;
      if (kind == websocket::frame_type::ping) {
        co_await to.async_ping(payload, as_result);
      } else {
        co_await to.async_pong(payload, as_result);
      }
    }
    if (frames.reading_done) co_return;
    co_await frames.wake.async_wait(as_result);
  }
}

}  // namespace

asio::awaitable<void> relay_pump(RelayStream& from, RelayStream& to) {
  ControlFrames frames(co_await asio::this_coro::executor);
  from.control_callback([&frames](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    frames.pending.emplace_back(kind, websocket::ping_data(payload.data(), payload.size()));
    frames.wake.cancel();
  });

  using namespace asio::experimental::awaitable_operators;
  co_await (pass_messages(from, to, frames) && forward_control_frames(to, frames));
  from.control_callback();

  if (to.is_open()) co_await to.async_close(websocket::close_reason{}, as_result);
}

}  // namespace harborvale::relay
