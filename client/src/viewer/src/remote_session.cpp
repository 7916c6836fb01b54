#include "harborvale/viewer/remote_session.hpp"

#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "harborvale/base/clock.hpp"
#include "harborvale/relay_address/relay_credentials.hpp"

namespace harborvale::viewer {

RemoteSession::RemoteSession(transport::WebSocketTransport connected, std::uint64_t remote_id)
    : transport(std::move(connected)), remote_id(remote_id) {}

namespace {

void decode_frame(RemoteSession& session, const protocol::VideoFrameMessage& frame) {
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

void set_trouble(RemoteSession& session, std::string text) {
  session.status_text = text;
  session.end_reason = std::move(text);
}

// Applies one event. A video frame newer than the last accepted one is
// counted as seen (so a picture that fails is not retried) and handed to
// `accepted` for decoding, as mutable as `event` is; false when polling stops
// for this frame.
template <typename Event, typename Accept>
bool apply_event(RemoteSession& session, Event& event, Accept accepted) {
  using Variant = std::conditional_t<std::is_const_v<Event>, const transport::TransportEvent::variant,
                                     transport::TransportEvent::variant>;
  return std::visit(
      [&](auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, transport::TransportEvent::Error>) {
          set_trouble(session, fmt::format("Erro: {}", e.text));
          return true;
        } else if constexpr (std::is_same_v<E, transport::TransportEvent::Disconnected>) {
          // The transport reads Closed from now on and the session ends.
          set_trouble(session, "Peer desconectado");
          return false;
        } else if constexpr (std::is_same_v<E, transport::TransportEvent::Message>) {
          // Whatever came before, the connection still carries messages.
          session.end_reason.reset();
          if (auto* video = std::get_if<protocol::ControlMessage::VideoFrame>(&e.message)) {
            auto& frame = video->payload;
            if (session.last_sequence == 0 || frame.sequence > session.last_sequence) {
              session.last_sequence = frame.sequence;
              accepted(frame);
            }
          }
          return true;
        } else {
          return true;
        }
      },
      static_cast<Variant&>(event));
}

}  // namespace

bool handle_event(RemoteSession& session, const transport::TransportEvent& event) {
  return apply_event(session, event,
                     [&session](const protocol::VideoFrameMessage& frame) { decode_frame(session, frame); });
}

void note_transport_error(RemoteSession& session, const transport::TransportError& error) {
  set_trouble(session, fmt::format("Erro de transporte: {}", error.to_string()));
}

PollOutcome poll_session(RemoteSession& session) {
  if (!std::holds_alternative<transport::TransportStatus::Connected>(session.transport.status())) {
    return PollOutcome::Ended;
  }
  // Only the newest frame of the poll is decoded; a status text that came
  // after it still has the last word.
  std::optional<protocol::VideoFrameMessage> newest;
  std::optional<std::string> text_after_newest;
  for (int i = 0; i < kMaxEventsPerFrame; ++i) {
    auto next = session.transport.try_recv();
    if (!next) {
      note_transport_error(session, next.error());
      if (newest) text_after_newest = session.status_text;
      break;
    }
    if (!next->has_value()) break;
    const std::string before = session.status_text;
    const bool go_on = apply_event(session, **next, [&](protocol::VideoFrameMessage& frame) {
      newest = std::move(frame);
      text_after_newest.reset();
    });
    if (newest && session.status_text != before) text_after_newest = session.status_text;
    if (!go_on) break;
  }
  if (newest) {
    decode_frame(session, *newest);
    if (text_after_newest) session.status_text = std::move(*text_after_newest);
  }
  // A connection that ended during this poll ends the session now, with the
  // reason its last event gave.
  if (!std::holds_alternative<transport::TransportStatus::Connected>(session.transport.status())) {
    return PollOutcome::Ended;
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

protocol::ControlMessage session_open_request(std::uint64_t remote_id, std::uint64_t unix_ms) {
  return protocol::ControlMessage::Request{
      protocol::MessageId::unchecked(fmt::format("open-{}", unix_ms)),
      protocol::ProtocolKind::SessionOpen,
      protocol::ControlRequest(
          protocol::request::OpenSession{protocol::DeviceId::unchecked(fmt::format("{}", remote_id))}),
  };
}

std::expected<void, transport::TransportError> connect_viewer(transport::WebSocketTransport& transport,
                                                              std::string_view url, std::uint64_t remote_id,
                                                              std::string_view ticket,
                                                              std::chrono::milliseconds ping_interval) {
  transport::ConnectOptions options;
  if (!ticket.empty()) options.headers = {{std::string(relay_address::kTicketHeader), std::string(ticket)}};
  options.ping_interval = ping_interval;
  if (auto connected = transport.connect(url, std::move(options)); !connected) return connected;
  // A failed send means the connection is already gone; the session's first
  // poll reports that.
  (void)transport.send(session_open_request(remote_id, base::unix_ms_now()));
  return {};
}

void send_remote_input(RemoteSession& session, protocol::InputMessage message) {
  (void)session.transport.send(input_request(std::move(message), base::unix_ms_now()));
}

}  // namespace harborvale::viewer
