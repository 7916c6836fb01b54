#pragma once

// The Linux side of a remote session in a test: frames read from a relay
// transport, decoded, and their pixels compared with the colours painted.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harborvale/protocol/messages.hpp"
#include "harborvale/test_support/child_process.hpp"
#include "harborvale/transport/websocket_transport.hpp"

namespace harborvale::test_support {

// The next video frame from the host, skipping the other events; nullopt when
// the connection ends or none comes in time.
std::optional<protocol::VideoFrameMessage> next_frame(transport::WebSocketTransport& viewer,
                                                      std::chrono::milliseconds limit = kPatience);

// Where one viewer attempt goes: the relay URL (no credential in it) and the
// ticket it presents in the request header, as the desktop app sends them.
struct ViewerAttempt {
  std::string url;
  std::string ticket;
};

// Connects `viewer` as the viewer of `remote_id` (speaking first, as the
// desktop app does) as `next_attempt` says and waits for a first frame, again
// and again until `limit`: the relay pairs a viewer only with a host already
// waiting, and the agent comes back a few seconds after a connection that
// found nobody. An attempt without a URL ends the tries. The viewer pings
// every `ping_interval`.
std::optional<protocol::VideoFrameMessage> connect_for_frame(
    transport::WebSocketTransport& viewer, std::uint64_t remote_id,
    const std::function<std::optional<ViewerAttempt>()>& next_attempt,
    std::chrono::milliseconds limit = 2 * kPatience,
    std::chrono::milliseconds ping_interval = relay_address::kDefaultRelayPingInterval);

// The next response to a request of `kind`, skipping frames; nullopt when the
// connection ends or none comes in time.
std::optional<protocol::ControlResponse> next_response(transport::WebSocketTransport& viewer,
                                                       protocol::ProtocolKind kind,
                                                       std::chrono::milliseconds limit = kPatience);

// Sends `input` as an input event, numbering it with the next of
// `message_number`. False when the connection is gone.
bool send_input(transport::WebSocketTransport& viewer, std::uint64_t& message_number, protocol::InputMessage input);

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// The picture as RGB rows, or empty when it is no JPEG of the stated size.
std::vector<std::uint8_t> decode_rgb(const protocol::VideoFrameMessage& frame);

// Whether the decoded pixel at (x, y) is `colour`, give or take what JPEG at
// the agent's quality changes.
testing::AssertionResult pixel_near(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t x,
                                    std::uint32_t y, Rgb colour);

}  // namespace harborvale::test_support
