/*
 * Implements the transport handle on top of a connection thread. connect marks the shared state
 * Connecting, starts run_transport_thread with fresh result, command and event channels and a
 * video frame slot, and waits up to kConnectWait for the thread's single ConnectResult; only on
 * success does the handle keep the channels and the thread. send then puts video frames in the
 * slot and other messages on the command channel, try_recv drains the event queue, and disconnect
 * sends Close and joins the thread. All handle state lives in one TransportInner behind a Guarded
 * lock.
 */
#include "harborvale/transport/websocket_transport.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "connection_thread.hpp"
#include "event_queue.hpp"
#include "harborvale/base/fault.hpp"
#include "harborvale/base/text.hpp"

namespace harborvale::transport {

struct TransportInner {
  TransportInner() = default;
  TransportInner(const TransportInner&) = delete;
  TransportInner& operator=(const TransportInner&) = delete;
  // The last handle going away never waits for the connection thread.
  ~TransportInner() { release_thread(); }

  void release_thread() {
    // Detached rather than joined, so neither dropping the last handle nor a new successful
    // connect waits for an old connection thread to end.
    if (io_thread && io_thread->joinable()) io_thread->detach();
    io_thread.reset();
  }

  // Set only after a successful connect; disconnect empties outbound and events again.
  std::optional<base::Sender<OutboundCommand>> outbound;
  std::optional<EventReceiver> events;
  TransportStatus status = TransportStatus::Disconnected{};
  VideoFrameSlot video_slot;
  std::optional<std::thread> io_thread;
};

namespace {

constexpr auto kConnectWait = std::chrono::seconds(10);
// Linux keeps the first 15 bytes of a thread name: "harborvale-ws-t".
constexpr const char* kThreadName = "harborvale-ws-transport";

TransportError lock_poisoned() { return TransportError::send_failed("transport lock poisoned"); }

void init_tls_once() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

}  // namespace

WebSocketTransport::WebSocketTransport() : inner_(std::make_shared<base::Guarded<TransportInner>>()) {}

std::expected<void, TransportError> WebSocketTransport::connect(std::string_view url, ConnectOptions options) {
  if (base::is_blank(url)) return std::unexpected(TransportError::invalid_payload("url cannot be empty"));
  init_tls_once();
  {
    auto inner = inner_->lock();
    if (!inner) return std::unexpected(lock_poisoned());
    auto& status = (*inner)->status;
    // Checked and set in one locked step, so of two concurrent connect calls only the first gets
    // past; Failed, Closed and Disconnected allow a new attempt.
    if (std::holds_alternative<status::Connecting>(status) || std::holds_alternative<status::Connected>(status)) {
      return std::unexpected(TransportError::connection_failed("already connected"));
    }
    status = status::Connecting{};
  }

  auto [result_tx, result_rx] = base::make_channel<ConnectResult>();
  auto [command_tx, command_rx] = base::make_channel<OutboundCommand>();
  auto [event_tx, event_rx] = make_event_queue();
  // Shared: the thread takes one reference, and the handle keeps the other only if the connection
  // succeeds.
  auto slot = std::make_shared<VideoFrameSlot::element_type>();

  std::thread thread;
  try {
    thread = std::thread([url = std::string(url), options = std::move(options), result_tx = std::move(result_tx), command_rx = std::move(command_rx),
                          event_tx = std::move(event_tx), slot]() mutable {
      base::set_current_thread_name(kThreadName);
      base::run_thread_body(kThreadName, [&] {
        run_transport_thread(std::move(url), std::move(options), std::move(result_tx), std::move(command_rx), std::move(event_tx),
                             std::move(slot));
      });
    });
  } catch (const std::system_error& e) {
    // Thread creation failed; the status becomes Failed, so a later connect may try again.
    const std::string text = e.code().message();
    auto inner = inner_->lock();
    if (!inner) return std::unexpected(lock_poisoned());
    (*inner)->status = status::Failed{text};
    return std::unexpected(TransportError::connection_failed(text));
  }

  // On timeout or failure, result_rx is destroyed when connect returns, so nobody waits for the
  // result any more and the detached thread ends without a connection.
  auto outcome = result_rx.recv_for(kConnectWait);

  auto inner = inner_->lock();
  if (!inner) {
    thread.detach();
    return std::unexpected(lock_poisoned());
  }
  auto& state = **inner;
  if (!outcome) {
    thread.detach();
    state.status = status::Failed{"connect timed out"};
    return std::unexpected(TransportError::timeout());
  }
  if (!*outcome) {
    thread.detach();
    state.status = status::Failed{outcome->error()};
    return std::unexpected(TransportError::connection_failed(outcome->error()));
  }
  state.status = status::Connected{};
  state.outbound = std::move(command_tx);
  state.events = std::move(event_rx);
  state.video_slot = std::move(slot);
  // A thread still stored from an earlier session that ended without disconnect is detached before
  // the new one takes its place.
  state.release_thread();
  state.io_thread = std::move(thread);
  return {};
}

std::expected<void, TransportError> WebSocketTransport::send(protocol::ControlMessage message) {
  auto inner = inner_->lock();
  if (!inner) return std::unexpected(lock_poisoned());
  auto& state = **inner;
  if (!std::holds_alternative<status::Connected>(state.status)) {
    return std::unexpected(TransportError::not_connected());
  }
  // Video frames skip the command channel: each one overwrites the slot, so a frame not yet
  // written by the next tick is replaced rather than queued.
  if (std::holds_alternative<protocol::ControlMessage::VideoFrame>(message)) {
    if (!state.video_slot) return std::unexpected(TransportError::not_connected());
    auto frame = state.video_slot->lock();
    if (!frame) return std::unexpected(TransportError::send_failed("video frame slot poisoned"));
    **frame = std::move(message);
    return {};
  }
  if (!state.outbound) return std::unexpected(TransportError::not_connected());
  // A false return means the connection thread's end of the command channel is gone.
  if (!state.outbound->send(OutboundCommand::Send{std::move(message)})) {
    return std::unexpected(TransportError::send_failed("sending on a closed channel"));
  }
  return {};
}

std::expected<std::optional<TransportEvent>, TransportError> WebSocketTransport::try_recv() {
  auto inner = inner_->lock();
  if (!inner) return std::unexpected(lock_poisoned());
  auto& state = **inner;
  // No receiver before a successful connect or after disconnect: this reads as "nothing yet", not
  // as an error.
  if (!state.events) return std::nullopt;
  auto event = state.events->try_recv();
  if (!event) {
    // The queue is empty and its sender gone, so the connection has ended even without a
    // Disconnected event.
    if (event.error() == base::RecvError::Disconnected) state.status = status::Closed{};
    return std::nullopt;
  }
  if (std::holds_alternative<TransportEvent::Disconnected>(*event)) state.status = status::Closed{};
  return std::move(*event);
}

TransportStatus WebSocketTransport::status() const {
  auto inner = inner_->lock();
  if (!inner) return status::Failed{lock_poisoned().to_string()};
  return (*inner)->status;
}

std::expected<void, TransportError> WebSocketTransport::disconnect() {
  std::optional<std::thread> thread;
  {
    auto inner = inner_->lock();
    if (!inner) return std::unexpected(lock_poisoned());
    auto& state = **inner;
    // The command channel leaves the state, so later sends fail; a failed Close send is ignored,
    // as the thread may already have ended.
    if (auto outbound = std::exchange(state.outbound, std::nullopt)) {
      (void)outbound->send(OutboundCommand::Close{});
    }
    state.status = status::Closed{};
    // Dropping the receiver discards the waiting events and makes the connection thread's puts
    // return ReceiverGone.
    state.events.reset();
    thread = std::exchange(state.io_thread, std::nullopt);
  }
  // Joined outside the lock, so other callers on the shared state are not held while the thread
  // finishes; a handle that never connected has no thread and returns at once.
  if (thread && thread->joinable()) thread->join();
  return {};
}

}  // namespace harborvale::transport
