#pragma once

// The viewer side of one remote session: its relay connection, the newest
// picture received and what the user's input last sent. Window-free: the
// window draws from it and hands it the frame's input (input_mapping.hpp).
// Everything here runs on the window's main thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/protocol/messages.hpp"
#include "harborvale/transport/transport_types.hpp"
#include "harborvale/transport/websocket_transport.hpp"
#include "harborvale/viewer/frame_decoder.hpp"

namespace harborvale::viewer {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

struct PointerPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PointerPosition&) const = default;
};

inline constexpr std::string_view kSessionOpenedText = "Conectado ao relay - aguardando video";

// Move-only (it owns the decoder). The window keeps its texture of the
// picture itself.
struct RemoteSession {
  std::string status_text{kSessionOpenedText};
  transport::WebSocketTransport transport;
  std::uint64_t remote_id = 0;
  std::uint64_t last_sequence = 0;  // 0: no frame accepted yet
  std::optional<FrameSize> frame_size;
  std::optional<PointerPosition> last_pointer;

  // Why the session ended, for the window to show once poll_session says
  // Ended: the status text of the transport's last error ("Erro: {}", "Erro de
  // transporte: {}") or "Peer desconectado"; absent when the connection just
  // closed. A message received after an error clears it.
  std::optional<std::string> end_reason;

  // Decoded pixels waiting for (or already in) the window's texture; see RemotePicture.
  RemotePicture picture;
  FrameDecoder decoder;

  // A session over a connected transport, as the connect form opens it.
  RemoteSession(transport::WebSocketTransport connected, std::uint64_t remote_id);
};

// At most this many transport events are handled per window frame.
inline constexpr int kMaxEventsPerFrame = 8;

enum class PollOutcome {
  Open,    // keep the session
  Ended,   // the transport is no longer connected: drop the session
};

// One frame's polling: checks the transport's status, then takes up to eight
// events and applies them as `handle_event` does until one says stop, except
// that of the frames taken only the newest is decoded. Ended as soon as the
// transport is no longer connected, also when that happened during this poll
// (`end_reason` says why).
PollOutcome poll_session(RemoteSession& session);

// Applies one event to the session and tells whether polling goes on this
// frame: errors and peer disconnects set the status text and stop; video frames
// newer than the last accepted one are decoded (older ones are ignored).
bool handle_event(RemoteSession& session, const transport::TransportEvent& event);

// What `poll_session` does when `try_recv` itself fails: sets the status text.
void note_transport_error(RemoteSession& session, const transport::TransportError& error);

// A parked host captures and sends nothing until the viewer paired with it
// speaks, so a viewer's first message on every connection is this request:
// `OpenSession` with the host's remote ID in decimal, its id "open-" and
// `unix_ms`. A host that streams regardless drops it unanswered.
protocol::ControlMessage session_open_request(std::uint64_t remote_id, std::uint64_t unix_ms);

// Opens `transport` to the viewer's relay URL `url` (waiting as `connect`
// does), presenting `ticket` in the request header that admits a viewer (no
// header for an empty ticket) and pinging every `ping_interval`, and, once it
// is open, sends the opening request for `remote_id`.
std::expected<void, transport::TransportError> connect_viewer(
    transport::WebSocketTransport& transport, std::string_view url, std::uint64_t remote_id, std::string_view ticket,
    std::chrono::milliseconds ping_interval = relay_address::kDefaultRelayPingInterval);

// Sends one input message to the host wrapped as an input request; the result
// of sending is ignored (a message that cannot be sent is lost).
void send_remote_input(RemoteSession& session, protocol::InputMessage message);

// The relay message that `send_remote_input` sends, with the id taken at `unix_ms`.
protocol::ControlMessage input_request(protocol::InputMessage message, std::uint64_t unix_ms);

}  // namespace harborvale::viewer
