#pragma once

// What a transport handle reports: its status and the events it receives.

#include <string>
#include <variant>

#include "harborvale/protocol/messages.hpp"

namespace harborvale::transport {

namespace status {
struct Disconnected { friend bool operator==(const Disconnected&, const Disconnected&) = default; };
struct Connecting { friend bool operator==(const Connecting&, const Connecting&) = default; };
struct Connected { friend bool operator==(const Connected&, const Connected&) = default; };
struct Closed { friend bool operator==(const Closed&, const Closed&) = default; };
struct Failed { std::string text; friend bool operator==(const Failed&, const Failed&) = default; };
}  // namespace status

// Disconnected: never connected. Connected: the only status in which `send`
// works. Closed: the connection ended or `disconnect` was called. Failed: the
// last `connect` failed, with the reason.
struct TransportStatus : std::variant<status::Disconnected, status::Connecting, status::Connected, status::Closed,
                                      status::Failed> {
  using variant::variant;
  using Disconnected = status::Disconnected;
  using Connecting = status::Connecting;
  using Connected = status::Connected;
  using Closed = status::Closed;
  using Failed = status::Failed;

  friend bool operator==(const TransportStatus& a, const TransportStatus& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

namespace event {
struct Connected { friend bool operator==(const Connected&, const Connected&) = default; };
struct Disconnected { friend bool operator==(const Disconnected&, const Disconnected&) = default; };
struct Error { std::string text; friend bool operator==(const Error&, const Error&) = default; };
struct Message { protocol::ControlMessage message; friend bool operator==(const Message&, const Message&) = default; };
}  // namespace event

// Connected: the connection opened. Disconnected: the peer closed it or ended
// the stream, or a write failed. Error: "invalid frame: {}", "encode failed: {}",
// or a read failure (after which the connection has ended and no Disconnected
// follows). Message: one message from the peer.
struct TransportEvent : std::variant<event::Connected, event::Disconnected, event::Error, event::Message> {
  using variant::variant;
  using Connected = event::Connected;
  using Disconnected = event::Disconnected;
  using Error = event::Error;
  using Message = event::Message;

  friend bool operator==(const TransportEvent& a, const TransportEvent& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

}  // namespace harborvale::transport
