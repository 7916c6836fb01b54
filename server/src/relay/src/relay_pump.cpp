#include "relay_pump.hpp"

#include "harborvale/relay/relay_server.hpp"
#include "receive_deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace harborvale::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Pings and Pongs arrive while a read is under way, so the reader cannot stop
// for them: a peer that pings without pause towards one that does not read
// would otherwise grow this queue for as long as the session lasts. Beyond
// this many waiting, further ones are dropped; they carry no data.
constexpr std::size_t kMaxWaitingControlFrames = 256;

// Piece buffers shared by every session. One is taken only once a message's
// first bytes have arrived and given back as soon as its piece has been
// written, so a session between messages holds none: the relay needs about
// as many as there are pieces in flight, and reuses memory it has already
// touched. Fresh pages are dear (each costs a fault on first touch): a buffer
// per session would make every session's first frame pay for its own, and
// when hundreds of hosts start at once those faults alone can put the relay
// behind for a second. The server fills the pool before it accepts.
class PieceBufferPool {
 public:
  using Buffer = std::unique_ptr<unsigned char[]>;

  Buffer take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto buffer = std::move(idle_.back());
        idle_.pop_back();
        return buffer;
      }
    }
    return std::make_unique_for_overwrite<unsigned char[]>(kRelayPieceBytes);
  }

  void give_back(Buffer buffer) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kRelayPieceBuffers) idle_.push_back(std::move(buffer));
  }

  // Fills the pool with buffers whose pages have been touched, one at a time
  // so that the pumps can take from it meanwhile.
  void reserve() {
    for (std::size_t made = 0; made < kRelayPieceBuffers; ++made) {
      auto buffer = std::make_unique<unsigned char[]>(kRelayPieceBytes);
      std::lock_guard lock(mutex_);
      if (idle_.size() >= kRelayPieceBuffers) return;
      idle_.push_back(std::move(buffer));
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> idle_;
};

PieceBufferPool& piece_buffers() {
  static PieceBufferPool pool;
  return pool;
}

// Room for a message's first bytes: the WebSocket layer's first read of a
// message brings at most this much, so small messages (input, control) never
// leave it and a larger one moves to a pooled buffer.
constexpr std::size_t kMessageHeadBytes = 1536;

// One piece of a message read and not yet written: the whole message when
// it is small, else up to `kRelayPieceBytes` of it.
struct Slot {
  std::array<unsigned char, kMessageHeadBytes> head;
  PieceBufferPool::Buffer piece;  // in use once the message outgrew `head`
  std::size_t size = 0;
  bool in_use = false;

  asio::const_buffer data() const { return asio::buffer(piece ? piece.get() : head.data(), size); }
  void release() {
    if (piece) piece_buffers().give_back(std::move(piece));
    size = 0;
    in_use = false;
  }
};

// Wakes the one coroutine waiting on it: a timer that never expires and is
// cancelled to wake. The runtime owns the waiting operation, so a session
// still waiting when the runtime is torn down is released with it.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() { co_await timer_.async_wait(as_result); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// One direction of a session: what `from` sends, passed to `to` in the order
// it was read. The WebSocket layer consumes Pings and Pongs inside its reads
// and reports them through its control callback, at any time during a read,
// so they join the messages in one queue and nothing overtakes anything.
//
// A message that fits in a piece leaves as one frame; a larger one leaves as
// it arrives, one frame per piece, with the message's type on the first and
// the end mark on the last, so the relay never holds a whole video frame and
// the viewer starts receiving it before the host has finished sending it.
//
// Reads and writes are chained by their completion handlers rather than by
// two coroutines waking each other: a piece costs one completion for its read
// and one for its write, and a finished read starts the write and the next
// read at once. Two slots bound that: the reader waits only when both hold a
// piece.
//
// Every handler runs on the session's strand. The object outlives every
// operation it starts: `run` returns only once none is left.
class Direction {
 public:
  // `from_deadline`, when given, hears of every byte read from `from`, and the
  // Pongs that answer the relay's own Pings stop here.
  Direction(RelayStream& from, RelayStream& to, asio::any_io_executor executor,
            ReceiveDeadline* from_deadline = nullptr)
      : from_(from), to_(to), executor_(std::move(executor)), done_(executor_), from_deadline_(from_deadline) {}
  ~Direction() {
    for (auto& slot : slots_) slot.release();
  }
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  // Runs until `from` closes or fails or a write fails, and everything read
  // before that has been written (or a write has failed).
  asio::awaitable<void> run() {
    from_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      on_control_frame(kind, payload);
    });
    read_next();
    while (!finished_) co_await done_.wait();
    from_.control_callback();
  }

  bool finished() const { return finished_; }

  // Queues the relay's own Ping to `to`, behind what waits to be written; one
  // waits at most.
  void ping_to() {
    if (finished_ || write_failed_ || relay_ping_waiting_) return;
    relay_ping_waiting_ = true;
    pending_.push_back({Kind::RelayPing, 0, false, false, false, {}});
    write_next();
  }

 private:
  enum class Kind : std::uint8_t { Message, Ping, Pong, RelayPing };
  struct Item {
    Kind kind;
    std::uint8_t slot = 0;  // which of `slots_` holds a message's piece
    bool binary = false;    // the message's type, as read
    bool first = false;     // the piece opens its message
    bool last = false;      // the piece ends its message
    websocket::ping_data payload;
  };

  template <typename Handler>
  auto on_strand(Handler handler) {
    return asio::bind_executor(executor_, std::move(handler));
  }

  void heard_from() {
    if (from_deadline_ != nullptr) from_deadline_->received();
  }

  void on_control_frame(websocket::frame_type kind, beast::string_view payload) {
    heard_from();
    if (from_deadline_ != nullptr && kind == websocket::frame_type::pong && payload == kRelayPingPayload) return;
    if (kind == websocket::frame_type::close) {
      // The other side gets its Close after what was read before it, without
      // waiting for the closer's TCP connection to end.
      close_read_ = true;
    } else {
      if (pending_.size() >= kMaxWaitingControlFrames) return;
      const auto control = kind == websocket::frame_type::ping ? Kind::Ping : Kind::Pong;
      pending_.push_back({control, 0, false, false, false, websocket::ping_data(payload.data(), payload.size())});
    }
    write_next();
  }

  // A message's first bytes land in the slot's head; only when there is more
  // does the piece move to a pooled buffer, filled with what has arrived.
  void read_next() {
    if (reading_ || reading_done_) return;
    if (write_failed_) return stop_reading();
    // The first slot whenever it is free: a session whose writes keep up never
    // touches the second one.
    const std::uint8_t index = slots_[0].in_use ? 1 : 0;
    if (slots_[index].in_use) return;  // both hold a piece: the next write completion reads on
    auto& slot = slots_[index];
    slot.in_use = true;
    reading_ = true;
    if (in_message_) {
      slot.piece = piece_buffers().take();
      return fill_piece(index, false);
    }
    from_.async_read_some(asio::buffer(slot.head), on_strand([this, index](error_code ec, std::size_t bytes) {
      auto& slot = slots_[index];
      if (ec) return read_failed(slot);
      heard_from();
      slot.size = bytes;
      if (from_.is_message_done()) return piece_read(index, true);
      slot.piece = piece_buffers().take();
      std::memcpy(slot.piece.get(), slot.head.data(), bytes);
      fill_piece(index, true);
    }));
  }

  // Fills the piece until it is full or the message ends: passing on every
  // few kilobytes as they trickle in would cost a frame, a write and a wake-up
  // of the reader on the far side each.
  void fill_piece(std::uint8_t index, bool first) {
    auto& slot = slots_[index];
    const auto room = asio::buffer(slot.piece.get() + slot.size, kRelayPieceBytes - slot.size);
    from_.async_read_some(room, on_strand([this, index, first](error_code ec, std::size_t bytes) {
      auto& slot = slots_[index];
      if (ec) return read_failed(slot);
      heard_from();
      slot.size += bytes;
      if (!from_.is_message_done() && slot.size < kRelayPieceBytes) return fill_piece(index, first);
      piece_read(index, first);
    }));
  }

  void piece_read(std::uint8_t index, bool first) {
    reading_ = false;
    const bool last = from_.is_message_done();
    in_message_ = !last;
    pending_.push_back({Kind::Message, index, from_.got_binary(), first, last, {}});
    write_next();
    read_next();
  }

  void read_failed(Slot& slot) {
    reading_ = false;
    slot.release();
    stop_reading();
  }

  void stop_reading() {
    reading_done_ = true;
    write_next();
  }

  // The layer allows one write, and one ping or pong, in flight per stream, so
  // everything goes one by one.
  void write_next() {
    if (writing_ || finished_) return;
    while (!pending_.empty()) {
      const auto item = pending_.front();
      pending_.pop_front();
      if (item.kind == Kind::Message) {
        auto& slot = slots_[item.slot];
        if (write_failed_) {
          slot.release();
          continue;
        }
        writing_ = true;
        if (item.first) to_.binary(item.binary);
        to_.async_write_some(item.last, slot.data(), on_strand([this, index = item.slot](error_code ec, std::size_t) {
          slots_[index].release();
          written(ec);
          read_next();
        }));
        return;
      }
      if (item.kind == Kind::RelayPing) relay_ping_waiting_ = false;
      if (write_failed_ || !to_.is_open()) continue;
      writing_ = true;
      auto done = on_strand([this](error_code) { written({}); });
      if (item.kind == Kind::RelayPing) {
        to_.async_ping(websocket::ping_data(kRelayPingPayload.data(), kRelayPingPayload.size()), std::move(done));
      } else if (item.kind == Kind::Ping) {
        to_.async_ping(item.payload, std::move(done));
      } else {
        to_.async_pong(item.payload, std::move(done));
      }
      return;
    }
    if (close_read_ && !close_written_ && to_.is_open()) {
      close_written_ = true;
      writing_ = true;
      to_.async_close(websocket::close_reason{}, on_strand([this](error_code) { written({}); }));
      return;
    }
    if (reading_done_ && !reading_) {
      finished_ = true;
      done_.notify();
    }
  }

  void written(error_code ec) {
    writing_ = false;
    if (ec) write_failed_ = true;
    write_next();
  }

  RelayStream& from_;
  RelayStream& to_;
  asio::any_io_executor executor_;
  Wakeup done_;
  std::array<Slot, 2> slots_;
  std::deque<Item> pending_;
  bool reading_ = false;
  bool in_message_ = false;  // the last piece read did not end its message
  bool reading_done_ = false;
  bool writing_ = false;
  bool write_failed_ = false;
  bool close_read_ = false;
  bool close_written_ = false;
  bool finished_ = false;
  ReceiveDeadline* from_deadline_;
  bool relay_ping_waiting_ = false;
};

// Both directions of a session and the watch over its two connections. Every
// handler runs on the session's strand; `run` returns only once nothing of it
// is left in flight.
class Session {
 public:
  Session(RelayStream& host, RelayStream& viewer, const asio::any_io_executor& executor, SessionKeepalive keepalive)
      : host_(host),
        viewer_(viewer),
        host_deadline_(keepalive.ping_interval, keepalive.receive_deadline, keepalive.host_last_received),
        viewer_deadline_(keepalive.ping_interval, keepalive.receive_deadline),
        to_viewer_(host, viewer, executor, &host_deadline_),
        to_host_(viewer, host, executor, &viewer_deadline_),
        watch_(executor) {}

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    co_await (pump(to_viewer_, viewer_) && pump(to_host_, host_) && keep_watch());
  }

 private:
  asio::awaitable<void> pump(Direction& direction, RelayStream& to) {
    co_await direction.run();
    watch_.cancel();
    if (to.is_open()) co_await to.async_close(websocket::close_reason{}, as_result);
  }

  // Pings both sides every interval and ends a side that stays silent past
  // its deadline; the pump reading it then ends and closes the other side.
  asio::awaitable<void> keep_watch() {
    bool ended_one = false;
    while (!to_viewer_.finished() || !to_host_.finished()) {
      watch_.expires_at(ended_one ? asio::steady_timer::time_point::max()
                                  : std::min(host_deadline_.next_check(), viewer_deadline_.next_check()));
      co_await watch_.async_wait(as_result);
      if (ended_one) continue;
      const auto now = ReceiveDeadline::Clock::now();
      for (auto [deadline, stream] : {std::pair{&host_deadline_, &host_}, std::pair{&viewer_deadline_, &viewer_}}) {
        if (!deadline->missed(now)) continue;
        error_code ignored;
        stream->next_layer().close(ignored);
        ended_one = true;
      }
      if (ended_one) continue;
      // The Pings of both sides fall due together.
      if (host_deadline_.ping_due(now)) to_host_.ping_to();
      if (viewer_deadline_.ping_due(now)) to_viewer_.ping_to();
    }
  }

  RelayStream& host_;
  RelayStream& viewer_;
  ReceiveDeadline host_deadline_;
  ReceiveDeadline viewer_deadline_;
  Direction to_viewer_;
  Direction to_host_;
  asio::steady_timer watch_;
};

}  // namespace

void reserve_relay_piece_buffers() { piece_buffers().reserve(); }

asio::awaitable<void> relay_pump(RelayStream& from, RelayStream& to) {
  // On the heap rather than in the coroutine's frame: GCC 12 with the
  // sanitizers misreads that frame's allocation (-Wmismatched-new-delete).
  auto direction = std::make_unique<Direction>(from, to, co_await asio::this_coro::executor);
  co_await direction->run();
  direction.reset();
  if (to.is_open()) co_await to.async_close(websocket::close_reason{}, as_result);
}

asio::awaitable<void> relay_session(RelayStream& host, RelayStream& viewer, SessionKeepalive keepalive) {
  // On the heap for the same reason as a pump's direction.
  auto session = std::make_unique<Session>(host, viewer, co_await asio::this_coro::executor, keepalive);
  co_await session->run();
}

}  // namespace harborvale::relay
