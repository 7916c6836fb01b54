#pragma once

// The queue of events from a connection thread to its handle. Bounded,
// because its sender is the network and its reader may be a window that takes
// a few events per frame: at most one video frame waits (a newer one replaces
// it), and every other event counts against a number and a byte limit. A
// connection whose events pass the limits ends with event_queue_full_text().

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "harborvale/base/channel.hpp"
#include "harborvale/transport/transport_types.hpp"

namespace harborvale::transport {

// Events other than video frames that may wait for the handle's owner.
inline constexpr std::size_t kMaxWaitingEvents = 256;
// Bytes of received messages other than video frames that may wait.
inline constexpr std::size_t kMaxWaitingBytes = 32 * 1024 * 1024;

// "inbound queue full: more than 256 messages or 32 MiB waiting to be read"
std::string event_queue_full_text();

namespace detail {
struct EventQueueState;
}

class EventSender {
 public:
  enum class Put { Queued, Full, ReceiverGone };

  explicit EventSender(std::shared_ptr<detail::EventQueueState> state);
  EventSender(EventSender&&) noexcept = default;
  EventSender& operator=(EventSender&&) noexcept;
  ~EventSender();

  // Queues `event`; `bytes` is what it weighs against kMaxWaitingBytes (the
  // size of the received message). A video frame replaces the frame that
  // still waits unless that one has the higher sequence number (then the new
  // one is dropped), and never counts against the limits. Full leaves the
  // queue as it was.
  Put put(TransportEvent event, std::size_t bytes = 0);

  // The connection's last word after Full: drops everything still waiting
  // (the connection is over, so none of it will be used) and queues `event`.
  void put_last(TransportEvent event);

  bool receiver_alive() const;

 private:
  std::shared_ptr<detail::EventQueueState> state_;
};

class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventQueueState> state);
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // The oldest event; Empty, or Disconnected once the sender is gone and
  // nothing is left.
  std::expected<TransportEvent, base::RecvError> try_recv();

 private:
  std::shared_ptr<detail::EventQueueState> state_;
};

std::pair<EventSender, EventReceiver> make_event_queue();

}  // namespace harborvale::transport
