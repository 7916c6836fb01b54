#pragma once

// The client's blocking handle on one WebSocket connection to the relay. The
// handle never touches the network: `connect` starts a connection thread and
// waits for its report, and from then on the handle only trades items with
// that thread through queues and a one-frame video slot. So `send`, `try_recv`
// and `status` return at once; only `connect` (up to 10 s) and `disconnect`
// (until the thread has ended) wait.
//
// Copies share one connection; every operation may be called from any thread.
// Releasing the last copy never waits: the thread is left to end by itself at
// its next tick, and the peer sees the connection drop without a Close frame.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harborvale/base/guarded.hpp"
#include "harborvale/protocol/messages.hpp"
#include "harborvale/relay_address/relay_ping.hpp"
#include "harborvale/transport/transport_error.hpp"
#include "harborvale/transport/transport_types.hpp"

namespace harborvale::transport {

struct TransportInner;

// What a connection adds to its URL.
struct ConnectOptions {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Header fields of the opening request, sent as given: the credential that
  // admits the connection goes here, never in the URL, which proxies log.
  Headers headers;
  // A quiet connection would never notice that its path has died (a NAT that
  // forgot the flow drops everything without a word), so the connection sends
  // a Ping this often and fails once nothing at all has arrived, during time
  // it was reading, for relay_address::relay_receive_deadline(ping_interval),
  // or once a write has made no progress for that long. Control frames only:
  // a data message would mean something to the peer.
  std::chrono::milliseconds ping_interval = relay_address::kDefaultRelayPingInterval;
};

class WebSocketTransport {
 public:
  // Status Disconnected, no connection and no thread.
  WebSocketTransport();

  // Opens a connection to a ws:// or wss:// URL and waits at most 10 seconds for
  // it. Errors: InvalidPayload("url cannot be empty") for a blank URL (status
  // untouched); ConnectionFailed("already connected") while Connecting or
  // Connected; ConnectionFailed(reason) when the attempt failed; Timeout when
  // it did not finish in time (status Failed("connect timed out")). Once
  // open, the connection ends with an Error event "IO error: nothing received
  // from the relay for {}" when its receive deadline passes, or "IO error:
  // nothing could be sent to the relay for {}" when a write made no progress
  // for as long (see ConnectOptions); no Disconnected event follows either.
  std::expected<void, TransportError> connect(std::string_view url, ConnectOptions options = {});

  // Accepts the message for writing; never waits for the network. A video frame
  // replaces any frame still waiting for the next tick; other messages are
  // queued and written after that tick's frame, in order. On failure the
  // message is discarded.
  std::expected<void, TransportError> send(protocol::ControlMessage message);

  // The next event, or nullopt when none is waiting. Taking Disconnected, or
  // finding the connection thread gone, turns the status Closed. What waits is
  // bounded (src/event_queue.hpp): one video frame, the newest, and a limited
  // number of other events; past that limit the connection ends with an Error.
  std::expected<std::optional<TransportEvent>, TransportError> try_recv();

  TransportStatus status() const;

  // Asks the thread to write a Close frame and waits until it has ended.
  std::expected<void, TransportError> disconnect();

 private:
  std::shared_ptr<base::Guarded<TransportInner>> inner_;
};

}  // namespace harborvale::transport
