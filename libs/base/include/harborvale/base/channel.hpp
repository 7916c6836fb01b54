/*
 * Both handles share one ChannelState, which holds a mutex-protected queue, a sender count and a
 * receiver flag. Copying a Sender raises the count, and destroying one lowers it and wakes any
 * waiters. Dropping the Receiver clears the flag and discards whatever was queued. Receiving
 * blocks on the condition variable until a value arrives or the count reaches zero.
 */
#pragma once

// Channel<T>: an unbounded FIFO between threads. Senders may be copied; the
// receiver is unique. A send fails once the receiver is gone, and a receive
// reports Disconnected once every sender is gone and the queue is empty.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace harborvale::base {

enum class RecvError { Empty, Disconnected, Timeout };

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  // Starts at one because make_channel hands out exactly one Sender.
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard<std::mutex> l(state_->mutex);
      ++state_->senders;
    }
  }
  // A move leaves the source with no state, so its destructor releases nothing and its send hands
  // the value back.
  Sender(Sender&& other) noexcept = default;
  // Taking the argument by value covers both copy and move; after the swap, the old state is
  // released when the parameter is destroyed.
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value. Returns it back when the receiver has gone.
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    {
      std::lock_guard<std::mutex> l(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      state_->queue.push_back(std::move(value));
    }
    // Notified after the lock is dropped, so the woken receiver does not have to wait for it.
    state_->ready.notify_one();
    return {};
  }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> l(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> l(state_->mutex);
      --state_->senders;
    }
    // notify_all wakes a receiver blocked in recv so it can see the count reach zero and return
    // Disconnected.
    state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard<std::mutex> l(state_->mutex);
    return take_locked();
  }

  // Waits for a value; Disconnected once all senders are gone and nothing is left.
  std::expected<T, RecvError> recv() {
    std::unique_lock<std::mutex> l(state_->mutex);
    // The predicate guards against spurious wakeups. Once senders reach zero, queued values are
    // still handed out before Disconnected.
    state_->ready.wait(l, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take_locked();
  }

  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> l(state_->mutex);
    // wait_for returns the predicate's value at the deadline, so a closed channel gives
    // Disconnected, not Timeout.
    if (!state_->ready.wait_for(l, timeout,
                                [&] { return !state_->queue.empty() || state_->senders == 0; })) {
      return std::unexpected(RecvError::Timeout);
    }
    return take_locked();
  }

  bool senders_alive() const {
    std::lock_guard<std::mutex> l(state_->mutex);
    return state_->senders > 0;
  }

 private:
  std::expected<T, RecvError> take_locked() {
    if (state_->queue.empty()) {
      // Empty comes only from try_recv, because the waiting calls reach here with a value queued
      // or no senders left.
      return std::unexpected(state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> l(state_->mutex);
      // Later sends see this and return their value.
      state_->receiver_alive = false;
      dropped.swap(state_->queue);  // values are destroyed outside the lock
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace harborvale::base
