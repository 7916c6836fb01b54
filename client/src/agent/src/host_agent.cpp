#include "harborvale/agent/host_agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "harborvale/agent/frame_scaling.hpp"
#include "harborvale/capture/jpeg.hpp"
#include "harborvale/host/input_injector.hpp"
#include "harborvale/protocol/messages.hpp"
#include "harborvale/relay_address/relay_url.hpp"
#include "harborvale/transport/websocket_transport.hpp"

namespace harborvale::agent {
namespace {

using Clock = std::chrono::steady_clock;
using transport::TransportEvent;
using transport::WebSocketTransport;

// Sleeps for `duration` unless `stop` is requested first; false when stopped.
bool pause(std::stop_token stop, Clock::duration duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate never holds, so the wait ends by time-out or stop request
  // alone and its result tells neither apart.
  woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void write_line(std::FILE* stream, std::string_view line) {
  // One write per line so lines of different threads do not interleave.
  const std::string text = fmt::format("{}\n", line);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Positions arrive in pixels of the picture the viewer was sent; the injector
// wants pixels of the screen. The last frame sent and the current screen size
// give the factor, so the pointer lands where the user pointed at any scale.
std::int32_t to_screen(std::int32_t position, std::uint32_t frame_side, std::int32_t screen_side) {
  if (frame_side == 0 || screen_side <= 0) return position;
  const std::int64_t mapped = std::int64_t{position} * screen_side / frame_side;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(mapped, INT32_MIN, INT32_MAX));
}

// Why a connection ended, and whether it ended as sessions do: the peer
// closed it after a viewer came. Only that skips the long pause before the
// next attempt; a failure, our own deadline (its transport ends without a
// Disconnected event) and a parked connection the relay let go all wait it.
struct SessionEnd {
  std::string reason;
  bool normal = false;
};

// One relay connection served as host: made when the connect succeeds,
// dropped at its end.
class HostedConnection {
 public:
  HostedConnection(WebSocketTransport& transport, HostAgentParts& parts, host::WindowsInputInjector& injector,
                   const SharedHostStatus& status, const AgentConsole& console)
      : transport_(transport),
        parts_(parts),
        injector_(injector),
        status_(status),
        console_(console),
        clipboard_(parts.make_clipboard ? parts.make_clipboard() : nullptr),
        last_capture_(Clock::now() - kCaptureInterval) {}

  // Runs turns until the connection ends; why, or nullopt when stopped.
  std::optional<SessionEnd> run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!std::holds_alternative<transport::status::Connected>(transport_.status())) {
        return SessionEnd{"relay connection closed", false};
      }
      // The waiting events up to a bound: one a turn would fall behind a
      // viewer that moves and scrolls at its frame rate.
      for (int i = 0; i < kMaxEventsPerTurn; ++i) {
        auto handled = handle_one_event();
        if (!handled) return std::move(handled.error());
        if (!*handled) break;
      }
      // Events come first so that the viewer's opening message is answered
      // with a picture in the same turn.
      if (viewer_present_ && Clock::now() - last_capture_ >= kCaptureInterval) {
        last_capture_ = Clock::now();
        send_frame(++frame_counter_);
      }
      if (!pause(stop, kEventPollPause)) break;
    }
    return std::nullopt;
  }

 private:
  void send_frame(std::uint64_t sequence) {
    auto sent = encode_and_send(sequence);
    if (sent) {
      update_host_status(status_, [](HostStatus& s) { ++s.frames_sent; });
    } else {
      update_host_status(status_, [&](HostStatus& s) {
        ++s.capture_failures;
        s.last_capture_error = sent.error();
      });
    }
  }

  std::expected<void, std::string> encode_and_send(std::uint64_t sequence) {
    if (auto captured = parts_.frames->capture_screen_frame(raw_); !captured) {
      return std::unexpected(fmt::format("capture failed: {}", captured.error().display()));
    }
    const float scale = frame_scale(raw_.width, raw_.height);
    FrameSize size{raw_.width, raw_.height};
    std::vector<std::uint8_t>* pixels = &raw_.rgba;
    if (scale > 0.0f) {
      size = scaled_size(raw_.width, raw_.height, scale);
      scale_nearest(raw_, scale, size, scaled_);
      pixels = &scaled_;
    }
    auto frame = capture::Frame::create(size.width, size.height, std::move(*pixels));
    if (!frame) return std::unexpected(fmt::format("invalid frame: {}", frame.error().display()));
    auto encoded = capture::encode_jpeg(*frame, kJpegQuality);
    *pixels = std::move(*frame).take_rgba();  // the buffer serves the next frame
    if (!encoded) {
      return std::unexpected(fmt::format("jpeg encode failed: {}", encoded.error().display()));
    }
    protocol::ControlMessage message{protocol::VideoFrameEnvelope{
        protocol::MessageId::unchecked(fmt::format("frame-{}", sequence)),
        protocol::ProtocolKind::VideoFrame,
        protocol::VideoFrameMessage{sequence, size.width, size.height, std::move(encoded->jpeg)}}};
    if (auto sent = transport_.send(std::move(message)); !sent) {
      return std::unexpected(fmt::format("failed to send frame: {}", sent.error().to_string()));
    }
    last_sent_ = size;
    return {};
  }

  // Takes at most one event: whether one was waiting, or why the connection ended.
  std::expected<bool, SessionEnd> handle_one_event() {
    auto received = transport_.try_recv();
    if (!received) return std::unexpected(SessionEnd{received.error().to_string(), false});
    if (!*received) return false;
    TransportEvent& event = **received;
    if (std::holds_alternative<transport::event::Disconnected>(event)) {
      return std::unexpected(SessionEnd{"peer disconnected", viewer_present_});
    }
    if (auto* error = std::get_if<transport::event::Error>(&event)) {
      console_.err(fmt::format("host agent: {}", error->text));
    } else if (auto* message = std::get_if<transport::event::Message>(&event)) {
      if (!viewer_present_) viewer_arrived();
      handle_message(message->message);
    }
    return true;
  }

  // The relay passes a parked host nothing of its own, so the first message
  // is the paired viewer speaking. Until then nobody watches: no capture, no
  // frame, and no stale picture waiting to reach the viewer.
  void viewer_arrived() {
    viewer_present_ = true;
    console_.out("host agent: viewer connected");
    set_host_status_text(status_, "Conectado");
  }

  void handle_message(protocol::ControlMessage& message) {
    auto* request = std::get_if<protocol::RequestEnvelope>(&message);
    if (request == nullptr) return;  // responses and frames from the viewer mean nothing here
    auto& payload = request->payload;
    if (auto* pushed = std::get_if<protocol::ClipboardText>(&payload)) {
      if (!clipboard_) return;
      if (auto set = host::set_clipboard_text(*clipboard_, std::move(*pushed)); !set) {
        console_.err(fmt::format("host agent: clipboard set failed: {}", set.error().display()));
      }
    } else if (std::holds_alternative<protocol::request::ClipboardPull>(payload)) {
      answer_clipboard_pull(request->message_id);
    } else if (auto* input = std::get_if<protocol::InputMessage>(&payload)) {
      apply_input(*input);
    }
  }

  void answer_clipboard_pull(const protocol::MessageId& id) {
    std::optional<std::string> text;
    if (clipboard_) {
      // A failed read is answered as an empty clipboard.
      if (auto read = host::get_clipboard_text(*clipboard_); read && *read) text = std::move((*read)->text);
    }
    protocol::ControlMessage answer{protocol::ResponseEnvelope{
        id, protocol::ProtocolKind::ClipboardPull,
        protocol::ControlResponse{protocol::response::ClipboardText{std::move(text)}}}};
    (void)transport_.send(std::move(answer));
  }

  void apply_input(const protocol::InputMessage& input) {
    auto applied = std::visit([&](const auto& m) { return inject(m); }, input);
    if (applied) {
      update_host_status(status_, [](HostStatus& s) { ++s.inputs_applied; });
      return;
    }
    const std::string text = applied.error().display();
    console_.err(fmt::format("host agent: input apply failed: {}", text));
    update_host_status(status_, [&](HostStatus& s) {
      ++s.input_failures;
      s.last_input_error = text;
    });
  }

  using Result = std::expected<void, host::HostError>;
  Result inject(const protocol::input::MoveMouse& m) {
    if (!last_sent_) return injector_.move_mouse(m.x, m.y);
    const platform::ScreenSize screen = injector_.screen_size();
    return injector_.move_mouse(to_screen(m.x, last_sent_->width, screen.width),
                                to_screen(m.y, last_sent_->height, screen.height));
  }
  Result inject(const protocol::input::MouseDown& m) { return injector_.mouse_down(m.button); }
  Result inject(const protocol::input::MouseUp& m) { return injector_.mouse_up(m.button); }
  Result inject(const protocol::input::Click& m) { return injector_.click(m.button); }
  Result inject(const protocol::input::DoubleClick& m) { return injector_.double_click(m.button); }
  Result inject(const protocol::input::Scroll& m) { return injector_.scroll(m.delta_x, m.delta_y); }
  Result inject(const protocol::input::KeyDown& m) {
    return injector_.key_down(static_cast<std::uint16_t>(m.key_code & 0xFFFF));
  }
  Result inject(const protocol::input::KeyUp& m) {
    return injector_.key_up(static_cast<std::uint16_t>(m.key_code & 0xFFFF));
  }
  Result inject(const protocol::input::TypeText& m) { return injector_.type_text(m.text); }

  WebSocketTransport& transport_;
  HostAgentParts& parts_;
  host::WindowsInputInjector& injector_;
  const SharedHostStatus& status_;
  const AgentConsole& console_;
  std::unique_ptr<host::HostClipboard> clipboard_;
  Clock::time_point last_capture_;
  std::uint64_t frame_counter_ = 0;
  bool viewer_present_ = false;
  std::optional<FrameSize> last_sent_;
  // Kept across frames: fresh multi-megabyte buffers cost more than the work.
  capture::RawFrame raw_;
  std::vector<std::uint8_t> scaled_;
};

}  // namespace

HostAgentParts HostAgentParts::platform_defaults() {
  HostAgentParts parts;
  parts.frames = std::make_unique<host::ScreenFrameSource>();
  parts.input = platform::make_input_sink();
  parts.make_clipboard = [] { return std::make_unique<host::HostClipboard>(); };
  return parts;
}

AgentConsole AgentConsole::standard() {
  return {[](std::string_view line) { write_line(stdout, line); },
          [](std::string_view line) { write_line(stderr, line); }};
}

void run_host_agent_until(const RelayEndpoint& relay, const SharedHostStatus& status,
                          HostAgentParts parts, const AgentConsole& console,
                          std::stop_token stop) {
  host::WindowsInputInjector injector(*parts.input);
  while (!stop.stop_requested()) {
    set_host_status_text(status, "Conectando ao relay...");
    std::optional<SessionEnd> ended;
    {
      WebSocketTransport transport;
      if (auto connected = transport.connect(relay.url, relay.options); !connected) {
        ended = SessionEnd{connected.error().to_string(), false};
      } else {
        console.out(
            fmt::format("host agent: connected to relay ({})", relay_address::printable_relay_url(relay.url)));
        console.out("host agent: waiting for a viewer");
        set_host_status_text(status, kAwaitingViewerText);
        HostedConnection connection(transport, parts, injector, status, console);
        ended = connection.run(stop);
        if (!ended) return;  // stopped
      }
    }  // the transport and the clipboard go before the pause
    console.err(fmt::format("host agent: session ended: {}", ended->reason));
    update_host_status(status, [&](HostStatus& s) {
      s.status_text = fmt::format("Desconectado: {} (tentando de novo...)", ended->reason);
    });
    // The relay pairs a parked host once: after a session the node is
    // unreachable until it is back, so only failures wait the long pause.
    if (!pause(stop, ended->normal ? kReconnectAfterSession : kReconnectWait)) return;
  }
}

void run_host_agent(const RelayEndpoint& relay, const SharedHostStatus& status) {
  std::stop_source never;
  run_host_agent_until(relay, status, HostAgentParts::platform_defaults(), AgentConsole::standard(),
                       never.get_token());
  // Unreachable: nothing requests the stop.
  std::abort();
}

}  // namespace harborvale::agent
