#include "relay_pump.hpp"

#include "harborvale/relay/relay_server.hpp"
#include "receive_deadline.hpp"
#include "send_progress.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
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
// so they join the messages in one queue and nothing passed on overtakes
// anything. Only the relay's own Ping goes ahead, between two frames, so that
// it waits behind one frame at most.
//
// A message that fits in a frame leaves as one; a larger one leaves as it
// arrives, piece by piece, each piece in frames of `kRelayFrameBytes`, with
// the message's type on the first and the end mark on the last, so the relay
// never holds a whole video frame and the viewer starts receiving it before
// the host has finished sending it.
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
  // `from_deadline`, when given, hears of every byte read from `from` and is
  // held while the reader holds back, and the Pongs that answer the relay's
  // own Pings stop here; `to_deadline` is held while a write to `to` is under
  // way, since `to`'s own reader may wait behind it to write its Pong.
  Direction(RelayStream& from, RelayStream& to, asio::any_io_executor executor,
            ReceiveDeadline* from_deadline = nullptr, ReceiveDeadline* to_deadline = nullptr)
      : from_(from),
        to_(to),
        executor_(std::move(executor)),
        done_(executor_),
        from_deadline_(from_deadline),
        to_deadline_(to_deadline) {}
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
  bool writing() const { return writing_; }

  // Queues the relay's own Ping to `to`, ahead of what waits to be written;
  // one waits at most.
  void ping_to() {
    if (finished_ || write_failed_ || relay_ping_waiting_) return;
    relay_ping_waiting_ = true;
    pending_.insert(after_relay_ping(), {Kind::RelayPing, 0, false, false, false, {}});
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
    std::size_t written = 0;  // bytes of the piece already sent
  };

  // The front of the queue, where the relay's own Ping goes, and the rest of a
  // piece behind it.
  std::deque<Item>::iterator after_relay_ping() {
    return std::find_if(pending_.begin(), pending_.end(), [](const Item& item) { return item.kind != Kind::RelayPing; });
  }

  void hold_reading(bool held) {
    if (held == held_back_) return;
    held_back_ = held;
    if (from_deadline_ == nullptr) return;
    held ? from_deadline_->hold() : from_deadline_->release();
  }

  void set_writing(bool writing) {
    writing_ = writing;
    if (to_deadline_ == nullptr || writing == holding_to_) return;
    holding_to_ = writing;
    writing ? to_deadline_->hold() : to_deadline_->release();
  }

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
    // Both hold a piece: the next write completion reads on.
    hold_reading(slots_[index].in_use);
    if (slots_[index].in_use) return;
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
    hold_reading(false);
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
        const auto data = slot.data();
        const std::size_t frame = std::min(kRelayFrameBytes, data.size() - item.written);
        const bool ends_piece = item.written + frame == data.size();
        if (item.first && item.written == 0) to_.binary(item.binary);
        set_writing(true);
        auto rest = item;
        rest.written += frame;
        // A write the socket takes at once may join its last unsent segment
        // past `TCP_NOTSENT_LOWAT` (up to 64 KiB on loopback), so each frame
        // waits until the socket reports room, which honours the mark.
        to_.next_layer().async_wait(
            asio::socket_base::wait_write,
            on_strand([this, rest, frame, ends_piece, data](error_code ec) {
              auto write_done = on_strand([this, rest, ends_piece](error_code ec, std::size_t) {
                if (ends_piece || ec) {
                  slots_[rest.slot].release();
                } else {
                  pending_.insert(after_relay_ping(), rest);
                }
                written(ec);
                read_next();
              });
              if (ec) return write_done(ec, 0);
              to_.async_write_some(rest.last && ends_piece, asio::buffer(data + (rest.written - frame), frame),
                                   std::move(write_done));
            }));
        return;
      }
      if (item.kind == Kind::RelayPing) relay_ping_waiting_ = false;
      if (write_failed_ || !to_.is_open()) continue;
      set_writing(true);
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
      set_writing(true);
      to_.async_close(websocket::close_reason{}, on_strand([this](error_code) { written({}); }));
      return;
    }
    if (reading_done_ && !reading_) {
      finished_ = true;
      done_.notify();
    }
  }

  void written(error_code ec) {
    set_writing(false);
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
  ReceiveDeadline* to_deadline_;
  bool held_back_ = false;   // `from_deadline_` is held for the reader
  bool holding_to_ = false;  // `to_deadline_` is held for a write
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
        host_sending_(keepalive.receive_deadline),
        viewer_sending_(keepalive.receive_deadline),
        sampling_(keepalive.receive_deadline / 5),
        grace_(keepalive.receive_deadline / 4),
        to_viewer_(host, viewer, executor, &host_deadline_, &viewer_deadline_),
        to_host_(viewer, host, executor, &viewer_deadline_, &host_deadline_),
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

  // Pings both sides every interval and resets a side that stays silent past
  // its deadline or takes nothing of what is written to it; the pump reading
  // it then ends and closes the other side, which is closed outright if it
  // has not finished within the grace.
  asio::awaitable<void> keep_watch() {
    using Clock = ReceiveDeadline::Clock;
    std::optional<Clock::time_point> closing_by;
    while (!to_viewer_.finished() || !to_host_.finished()) {
      const auto next = closing_by ? *closing_by
                                   : std::min({host_deadline_.next_check(), viewer_deadline_.next_check(),
                                               Clock::now() + sampling_});
      watch_.expires_at(next);
      co_await watch_.async_wait(as_result);
      const auto now = Clock::now();
      if (closing_by) {
        if (now < *closing_by) continue;
        closing_by = Clock::time_point::max();
        for (auto* stream : {&host_, &viewer_}) {
          error_code ignored;
          stream->next_layer().close(ignored);
        }
        continue;
      }
      host_sending_.sample(host_.next_layer().native_handle(), to_host_.writing(), now);
      viewer_sending_.sample(viewer_.next_layer().native_handle(), to_viewer_.writing(), now);
      for (auto [deadline, sending, stream] : {std::tuple{&host_deadline_, &host_sending_, &host_},
                                               std::tuple{&viewer_deadline_, &viewer_sending_, &viewer_}}) {
        if (!deadline->missed(now) && !sending->stuck(now)) continue;
        // Reset: what waits for a peer that takes nothing is thrown away at once.
        error_code ignored;
        stream->next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        stream->next_layer().close(ignored);
        closing_by = now + grace_;
      }
      if (closing_by) continue;
      // The Pings of both sides fall due together.
      if (host_deadline_.ping_due(now)) to_host_.ping_to();
      if (viewer_deadline_.ping_due(now)) to_viewer_.ping_to();
    }
  }

  RelayStream& host_;
  RelayStream& viewer_;
  ReceiveDeadline host_deadline_;
  ReceiveDeadline viewer_deadline_;
  SendProgress host_sending_;
  SendProgress viewer_sending_;
  const std::chrono::milliseconds sampling_;  // how often the sending sides are looked at
  const std::chrono::milliseconds grace_;     // for the other side, once one is reset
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
