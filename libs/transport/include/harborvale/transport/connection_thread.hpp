#pragma once

#include <string>

#include "harborvale/base/channel.hpp"
#include "harborvale/transport/event_queue.hpp"
#include "harborvale/transport/transport_types.hpp"

namespace harborvale::transport {

// The body of a connection thread: opens the WebSocket connection to `url`
// (TLS for wss, verified against the root certificates built into the
// program), puts exactly one ConnectResult on `result`, and then, until the
// connection ends, turns received binary messages into events and writes the
// slot's frame and the queued commands every 20 ms. Ends early, without a
// connection, once nobody waits for the result any more; ends with an error
// event when the events waiting for the handle pass their limits.
void run_transport_thread(std::string url, base::Sender<ConnectResult> result,
                          base::Receiver<OutboundCommand> commands, EventSender events,
                          VideoFrameSlot slot);

}  // namespace harborvale::transport
