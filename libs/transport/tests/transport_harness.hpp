/*
 * Shared helpers for the transport tests: two small sample messages of different kinds, a round
 * trip through the protocol's wire encoding, and a polling wait for the next transport event. The
 * encode and decode helpers call value(), so a codec failure throws inside the test instead of
 * being returned, and a malformed sample fails loudly.
 */
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/protocol/wire.hpp"
#include "harborvale/transport/websocket_transport.hpp"

namespace harborvale::transport::testing {

using namespace std::chrono_literals;

// The sequence number also goes into the message id, so frames with different numbers differ in
// both id and payload.
inline protocol::ControlMessage video_frame(std::uint64_t sequence) {
  return protocol::VideoFrameEnvelope{protocol::MessageId::unchecked("frame-" + std::to_string(sequence)),
                                      protocol::ProtocolKind::VideoFrame,
                                      protocol::VideoFrameMessage{sequence, 4, 3, {0xff, 0xd8, 0x01, 0xff, 0xd9}}};
}

inline protocol::ControlMessage input_request(std::int32_t x) {
  return protocol::RequestEnvelope{protocol::MessageId::unchecked("input-" + std::to_string(x)),
                                   protocol::ProtocolKind::InputEvent,
                                   protocol::ControlRequest{protocol::InputMessage{protocol::input::MoveMouse{x, -5}}}};
}

inline std::string encoded(const protocol::ControlMessage& message) {
  const auto bytes = protocol::encode_control_message(message).value();
  return std::string(bytes.begin(), bytes.end());
}

inline protocol::ControlMessage decoded(const std::string& bytes) {
  return protocol::decode_control_message(
             std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
      .value();
}

// Polls until an event arrives (or the time is up).
inline std::optional<TransportEvent> next_event(WebSocketTransport& transport,
                                                std::chrono::milliseconds timeout = 5s) {
  // Returns nullopt both when the time runs out and when try_recv itself fails, so a caller cannot
  // tell a closed transport from a quiet one. It polls every 2 ms instead of blocking.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = transport.try_recv();
    if (!event) return std::nullopt;
    if (*event) return std::move(**event);
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

}  // namespace harborvale::transport::testing
