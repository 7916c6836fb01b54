#include "harborvale/viewer/remote_session.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "harborvale/base/clock.hpp"

namespace harborvale::viewer {

RemoteSession::RemoteSession(transport::WebSocketTransport connected, std::uint64_t remote_id)
    : transport(std::move(connected)), remote_id(remote_id) {}

namespace {

void accept_frame(RemoteSession& session, const protocol::VideoFrameMessage& frame) {
  // Counted as seen before decoding, so a picture that fails is not retried.
  session.last_sequence = frame.sequence;
  auto decoded = session.decoder.decode(frame.jpeg, session.picture);
  if (!decoded) {
    session.status_text = fmt::format("Falha ao decodificar frame: {}", decoded.error());
    return;
  }
  // The picture's own size counts, not the sizes the message claims.
  session.frame_size = FrameSize{session.picture.width, session.picture.height};
  session.status_text =
      fmt::format("Recebendo video ({}x{}, frame #{})", session.picture.width, session.picture.height, frame.sequence);
}

}  // namespace

bool handle_event(RemoteSession& session, const transport::TransportEvent& event) {
  return std::visit(
      [&session](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, transport::TransportEvent::Error>) {
          session.status_text = fmt::format("Erro: {}", e.text);
          return true;
        } else if constexpr (std::is_same_v<E, transport::TransportEvent::Disconnected>) {
          // The transport reads Closed from now on; the next frame ends the session.
          session.status_text = "Peer desconectado";
          return false;
        } else if constexpr (std::is_same_v<E, transport::TransportEvent::Message>) {
          if (const auto* video = std::get_if<protocol::ControlMessage::VideoFrame>(&e.message)) {
            const auto& frame = video->payload;
            if (session.last_sequence == 0 || frame.sequence > session.last_sequence) accept_frame(session, frame);
          }
          return true;
        } else {
          return true;
        }
      },
      static_cast<const transport::TransportEvent::variant&>(event));
}

void note_transport_error(RemoteSession& session, const transport::TransportError& error) {
  session.status_text = fmt::format("Erro de transporte: {}", error.to_string());
}

PollOutcome poll_session(RemoteSession& session) {
  if (!std::holds_alternative<transport::TransportStatus::Connected>(session.transport.status())) {
    return PollOutcome::Ended;
  }
  for (int i = 0; i < kMaxEventsPerFrame; ++i) {
    auto next = session.transport.try_recv();
    if (!next) {
      note_transport_error(session, next.error());
      break;
    }
    if (!next->has_value()) break;
    if (!handle_event(session, **next)) break;
  }
  return PollOutcome::Open;
}

protocol::ControlMessage input_request(protocol::InputMessage message, std::uint64_t unix_ms) {
  return protocol::ControlMessage::Request{
      protocol::MessageId::unchecked(fmt::format("input-{}", unix_ms)),
      protocol::ProtocolKind::InputEvent,
      protocol::ControlRequest(std::move(message)),
  };
}

void send_remote_input(RemoteSession& session, protocol::InputMessage message) {
  (void)session.transport.send(input_request(std::move(message), base::unix_ms_now()));
}

}  // namespace harborvale::viewer
