/*
 * Implements the bounded event queue as one mutex-guarded state shared by an EventSender on the
 * connection thread and an EventReceiver on the handle's side. put appends events, letting at most
 * one video frame wait and weighing every other event against kMaxWaitingEvents and
 * kMaxWaitingBytes, and try_recv pops from the front and takes that weight back off. Each side's
 * destructor clears its alive flag, so the sender learns the reader is gone (ReceiverGone) and the
 * reader learns that an empty queue is final (Disconnected). Events leaving the queue are
 * destroyed after the mutex is released.
 */
#include "event_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace harborvale::transport {

namespace detail {

struct QueuedEvent {
  TransportEvent event;
  // Weight against kMaxWaitingBytes; it stays 0 for frames and for the put_last event.
  std::size_t bytes = 0;
  bool frame = false;
};

struct EventQueueState {
  std::mutex mutex;
  std::deque<QueuedEvent> queue;
  std::size_t counted_events = 0;  // all but the waiting frame
  std::size_t counted_bytes = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

namespace {

// The frame an event carries, if it carries one.
const protocol::VideoFrameMessage* video_frame(const TransportEvent& event) {
  const auto* message = std::get_if<TransportEvent::Message>(&event);
  if (message == nullptr) return nullptr;
  const auto* frame = std::get_if<protocol::ControlMessage::VideoFrame>(&message->message);
  return frame == nullptr ? nullptr : &frame->payload;
}

}  // namespace

EventSender::EventSender(std::shared_ptr<detail::EventQueueState> state) : state_(std::move(state)) {}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    // Moving the old state into a temporary ends it through the destructor, marking this side dead
    // on the queue it leaves before it takes the other one.
    EventSender gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  state_->sender_alive = false;
}

EventSender::Put EventSender::put(TransportEvent event, std::size_t bytes) {
  // Declared before the lock_guard, so a frame pushed out of the queue is destroyed after the
  // mutex is released.
  detail::QueuedEvent replaced;  // destroyed outside the lock
  const std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (!s.receiver_alive) return Put::ReceiverGone;
  if (const auto* frame = video_frame(event)) {
    // Frames never enter the queue beside a waiting one, so the first match is the only one.
    const auto waiting = std::find_if(s.queue.begin(), s.queue.end(), [](const auto& e) { return e.frame; });
    if (waiting != s.queue.end()) {
      // Hosts number their frames upwards: the higher number is the newer picture.
      if (frame->sequence < video_frame(waiting->event)->sequence) return Put::Queued;
      // Equal sequence numbers count as newer: the incoming frame replaces the waiting one.
      replaced = std::move(*waiting);
      s.queue.erase(waiting);
    }
    s.queue.push_back({std::move(event), 0, true});
    return Put::Queued;
  }
  // Example: with 256 counted events waiting, 256 + 1 exceeds 256 and the call returns Full
  // without queuing; a single message heavier than 32 MiB is Full even on an empty queue.
  if (s.counted_events + 1 > kMaxWaitingEvents || s.counted_bytes + bytes > kMaxWaitingBytes) return Put::Full;
  ++s.counted_events;
  s.counted_bytes += bytes;
  s.queue.push_back({std::move(event), bytes, false});
  return Put::Queued;
}

void EventSender::put_last(TransportEvent event) {
  std::deque<detail::QueuedEvent> dropped;
  const std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  if (!s.receiver_alive) return;
  dropped.swap(s.queue);
  // Counted as one event of zero bytes, so that try_recv's decrement on taking it brings both
  // counters back to zero.
  s.counted_events = 1;
  s.counted_bytes = 0;
  s.queue.push_back({std::move(event), 0, false});
}

bool EventSender::receiver_alive() const {
  const std::lock_guard lock(state_->mutex);
  return state_->receiver_alive;
}

EventReceiver::EventReceiver(std::shared_ptr<detail::EventQueueState> state) : state_(std::move(state)) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    EventReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (!state_) return;
  std::deque<detail::QueuedEvent> dropped;
  const std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  // The waiting events are moved out under the lock and destroyed after it, when `dropped` goes
  // out of scope.
  dropped.swap(state_->queue);
}

std::expected<TransportEvent, base::RecvError> EventReceiver::try_recv() {
  detail::QueuedEvent taken;
  {
    const std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.queue.empty()) {
      // Events queued before the sender ended are still handed out; Disconnected comes only once
      // the queue is empty.
      return std::unexpected(s.sender_alive ? base::RecvError::Empty : base::RecvError::Disconnected);
    }
    taken = std::move(s.queue.front());
    s.queue.pop_front();
    // Frames were never added to the counters, so taking one leaves them as they are.
    if (!taken.frame) {
      --s.counted_events;
      s.counted_bytes -= taken.bytes;
    }
  }
  return std::move(taken.event);
}

std::string event_queue_full_text() {
  // The byte limit is shown in whole MiB: 32 * 1024 * 1024 / (1024 * 1024) gives 32.
  return fmt::format("inbound queue full: more than {} messages or {} MiB waiting to be read", kMaxWaitingEvents,
                     kMaxWaitingBytes / (1024 * 1024));
}

std::pair<EventSender, EventReceiver> make_event_queue() {
  auto state = std::make_shared<detail::EventQueueState>();
  return {EventSender(state), EventReceiver(state)};
}

}  // namespace harborvale::transport
