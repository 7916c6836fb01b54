/*
 * Helpers that act as a viewer over a WebSocket transport in tests: they connect through a relay
 * until a first video frame arrives, send input, wait for a given response, and check decoded
 * frame pixels. next_message is the shared wait. It polls try_recv until a deadline and hands each
 * control message to a picker, so next_frame and next_response only decide what to keep.
 * connect_for_frame calls next_attempt for a fresh attempt each time and disconnects between
 * tries. decode_rgb and pixel_near turn a frame's JPEG into packed RGB and compare one pixel
 * within a tolerance.
 */
#include "harborvale/test_support/viewer.hpp"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <thread>

#include "harborvale/viewer/remote_session.hpp"

namespace harborvale::test_support {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The next relay message, skipping everything else; nullopt when the
// connection ends or none comes in time.
template <class Pick>
auto next_message(transport::WebSocketTransport& viewer, std::chrono::milliseconds limit, Pick&& pick)
    -> decltype(pick(std::declval<const protocol::ControlMessage&>())) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto event = viewer.try_recv();
    // An empty outer result from try_recv ends the wait. An empty inner result means nothing is
    // pending yet, so the loop sleeps 20 ms and polls again.
    if (!event) return std::nullopt;
    if (!*event) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    // Messages the picker declines are skipped and a Connected event is ignored; any other event
    // ends the wait.
    if (auto* message = std::get_if<transport::event::Message>(&**event)) {
      if (auto picked = pick(message->message)) return picked;
    } else if (!std::holds_alternative<transport::event::Connected>(**event)) {
      return std::nullopt;  // disconnected or failed
    }
  }
  return std::nullopt;
}

}  // namespace

bool send_input(transport::WebSocketTransport& viewer, std::uint64_t& message_number, protocol::InputMessage input) {
  return viewer
      .send(protocol::ControlMessage{
          protocol::RequestEnvelope{protocol::MessageId::unchecked(std::to_string(++message_number)),
                                    protocol::ProtocolKind::InputEvent, protocol::ControlRequest{std::move(input)}}})
      .has_value();
}

std::optional<protocol::VideoFrameMessage> next_frame(transport::WebSocketTransport& viewer,
                                                      std::chrono::milliseconds limit) {
  return next_message(viewer, limit, [](const protocol::ControlMessage& message) -> std::optional<protocol::VideoFrameMessage> {
    if (const auto* frame = std::get_if<protocol::VideoFrameEnvelope>(&message)) return frame->payload;
    return std::nullopt;
  });
}

std::optional<protocol::VideoFrameMessage> connect_for_frame(
    transport::WebSocketTransport& viewer, std::uint64_t remote_id,
    const std::function<std::optional<ViewerAttempt>()>& next_attempt, std::chrono::milliseconds limit,
    std::chrono::milliseconds ping_interval) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const auto attempt = next_attempt();
    // When next_attempt yields nullopt, for example because no session code came, the function
    // returns at once.
    if (!attempt) return std::nullopt;
    if (harborvale::viewer::connect_viewer(viewer, attempt->url, remote_id, attempt->ticket, ping_interval)) {
      if (auto frame = next_frame(viewer)) return frame;
    }
    (void)viewer.disconnect();
    std::this_thread::sleep_for(500ms);
  }
  return std::nullopt;
}

std::optional<protocol::ControlResponse> next_response(transport::WebSocketTransport& viewer,
                                                       protocol::ProtocolKind kind,
                                                       std::chrono::milliseconds limit) {
  return next_message(viewer, limit, [&](const protocol::ControlMessage& message) -> std::optional<protocol::ControlResponse> {
    if (const auto* response = std::get_if<protocol::ResponseEnvelope>(&message)) {
      // Only a response of the requested kind is returned; other responses, requests and frames
      // are skipped.
      if (response->kind == kind) return response->payload;
    }
    return std::nullopt;
  });
}

std::vector<std::uint8_t> decode_rgb(const protocol::VideoFrameMessage& frame) {
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  std::vector<std::uint8_t> rgb;
  // The JPEG's own size must match the frame's declared width and height, or the result stays
  // empty.
  if (tjDecompressHeader3(decoder, frame.jpeg.data(), static_cast<unsigned long>(frame.jpeg.size()), &width,
                          &height, &subsampling, &colourspace) == 0 &&
      width == static_cast<int>(frame.width) && height == static_cast<int>(frame.height)) {
    // Three bytes per pixel, so 640 by 480 gives 921600 bytes.
    rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    // A pitch of 0 means rows are packed width * 3 bytes apart. On a decode error the buffer is
    // cleared, so an empty vector always means failure.
    if (tjDecompress2(decoder, frame.jpeg.data(), static_cast<unsigned long>(frame.jpeg.size()), rgb.data(), width,
                      0, height, TJPF_RGB, 0) != 0) {
      rgb.clear();
    }
  }
  tjDestroy(decoder);
  return rgb;
}

testing::AssertionResult pixel_near(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t x,
                                    std::uint32_t y, Rgb colour) {
  // This is the offset of the pixel's red byte, (y * width + x) * 3; for example x 2, y 1 in a
  // 4-wide image gives 18. at throws if the offset lies outside the buffer.
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  const Rgb seen{rgb.at(at), rgb.at(at + 1), rgb.at(at + 2)};
  // Each channel may differ by up to 40 from the expected value; the failure message shows both
  // colours.
  constexpr int kTolerance = 40;
  if (std::abs(seen.red - colour.red) <= kTolerance && std::abs(seen.green - colour.green) <= kTolerance &&
      std::abs(seen.blue - colour.blue) <= kTolerance) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << fmt::format("pixel ({}, {}) is ({}, {}, {}), expected ({}, {}, {})", x, y,
                                                    seen.red, seen.green, seen.blue, colour.red, colour.green,
                                                    colour.blue);
}

}  // namespace harborvale::test_support
