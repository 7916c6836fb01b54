#pragma once

// The connection thread behind a transport handle, and the items the two
// trade.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "event_queue.hpp"
#include "harborvale/base/channel.hpp"
#include "harborvale/base/guarded.hpp"
#include "harborvale/protocol/messages.hpp"
#include "harborvale/transport/transport_types.hpp"
#include "harborvale/transport/websocket_transport.hpp"

namespace harborvale::transport {

namespace command {
struct Send { protocol::ControlMessage message; };
struct Close {};
}  // namespace command

// Send: write this message (never a video frame). Close: write a Close frame
// without code, close the connection and end.
struct OutboundCommand : std::variant<command::Send, command::Close> {
  using variant::variant;
  using Send = command::Send;
  using Close = command::Close;
};

// The one video frame waiting for the next tick; a newer frame replaces it.
using VideoFrameSlot = std::shared_ptr<base::Guarded<std::optional<protocol::ControlMessage>>>;

// "IO error: nothing received from the relay for {}", the end of a connection
// whose receive deadline passed, with the deadline ("75 s", or "250 ms" when
// not whole seconds).
std::string receive_deadline_text(std::chrono::milliseconds deadline);

// "IO error: nothing could be sent to the relay for {}", the end of a
// connection whose write made no progress for the deadline, filled alike.
std::string stuck_write_text(std::chrono::milliseconds deadline);

// The connection thread's single report to `connect`: success, or why not.
using ConnectResult = std::expected<void, std::string>;

// The body of a connection thread: opens the WebSocket connection to `url`
// (TLS for wss, verified against the root certificates built into the
// program) with the options' header fields on its opening request, puts
// exactly one ConnectResult on `result`, and then, until the connection ends,
// turns received binary messages into events, writes the slot's frame and the
// queued commands every 20 ms and a Ping every ping interval. Reading goes on
// while a message is written (in pieces), so the relay's Pings are answered
// during a long write. Ends early, without a connection, once nobody waits for
// the result any more; ends with an error event when the events waiting for
// the handle pass their limits, nothing has been received within the receive
// deadline, or a write made no progress for it.
void run_transport_thread(std::string url, ConnectOptions options, base::Sender<ConnectResult> result,
                          base::Receiver<OutboundCommand> commands, EventSender events,
                          VideoFrameSlot slot);

}  // namespace harborvale::transport
