/*
 * Feeds transport events straight into a RemoteSession built on an unconnected transport. It
 * checks the session's status text, accepted sequence, frame size and picture. Pictures come from
 * the flat_jpeg and announcing helpers, and handle_event decodes each accepted frame at once, so
 * each assertion sees the result of a single event. A last test checks how input_request wraps an
 * input message.
 */
#include "harborvale/viewer/remote_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_pictures.hpp"

namespace harborvale::viewer {
namespace {

using transport::TransportEvent;

TransportEvent frame_event(std::uint64_t sequence, std::vector<std::uint8_t> jpeg) {
  protocol::ControlMessage::VideoFrame envelope{
      protocol::MessageId::unchecked("frame"), protocol::ProtocolKind::VideoFrame,
      // The size fields are deliberately wrong: the decoded picture's size counts.
      protocol::VideoFrameMessage{sequence, 1, 1, std::move(jpeg)}};
  return TransportEvent::Message{protocol::ControlMessage(std::move(envelope))};
}

// The colour of the picture's first pixel.
std::array<std::uint8_t, 3> first_pixel(const RemoteSession& session) {
  // The decoder writes four bytes per pixel in RGBA order, so the first three bytes are the first
  // pixel's red, green and blue. This needs rgba to be non-empty.
  return {session.picture.rgba[0], session.picture.rgba[1], session.picture.rgba[2]};
}

bool near(std::array<std::uint8_t, 3> got, std::array<std::uint8_t, 3> want) {
  for (int i = 0; i < 3; ++i) {
    // The bytes promote to int, so the difference may be negative before abs. The tolerance of 4
    // per channel leaves room for JPEG's lossy coding of flat colours.
    if (std::abs(got[i] - want[i]) > 4) return false;
  }
  return true;
}

class SessionEventsTest : public ::testing::Test {
 protected:
  SessionEventsTest() : session(transport::WebSocketTransport(), 123456789) {}
  RemoteSession session;
};

TEST_F(SessionEventsTest, OpensWaitingForVideo) {
  // The state before any event: nothing accepted, no size, nothing to upload.
  EXPECT_EQ(session.status_text, "Conectado ao relay - aguardando video");
  EXPECT_EQ(session.last_sequence, 0u);
  EXPECT_FALSE(session.frame_size);
  EXPECT_FALSE(session.picture.fresh);
}

TEST_F(SessionEventsTest, OnlyFramesNewerThanTheLastAcceptedAreShown) {
  EXPECT_TRUE(handle_event(session, frame_event(1, testing::flat_jpeg(64, 32, 250, 0, 0))));
  EXPECT_TRUE(near(first_pixel(session), {250, 0, 0}));
  EXPECT_EQ(session.status_text, "Recebendo video (64x32, frame #1)");
  EXPECT_EQ(session.frame_size, (FrameSize{64, 32}));
  EXPECT_TRUE(session.picture.fresh);
  session.picture.fresh = false;  // the window uploaded it

  EXPECT_TRUE(handle_event(session, frame_event(3, testing::flat_jpeg(48, 16, 0, 250, 0))));
  EXPECT_TRUE(near(first_pixel(session), {0, 250, 0}));
  EXPECT_EQ(session.status_text, "Recebendo video (48x16, frame #3)");
  session.picture.fresh = false;

  // Frame 2 is older than the accepted frame 3, so it is never decoded. The sequence, picture,
  // size and status all stay, and fresh staying false shows no new picture was stored. Gaps, as
  // from 1 to 3, are accepted.
  EXPECT_TRUE(handle_event(session, frame_event(2, testing::flat_jpeg(64, 32, 0, 0, 250))));
  EXPECT_EQ(session.last_sequence, 3u);
  EXPECT_TRUE(near(first_pixel(session), {0, 250, 0}));
  EXPECT_EQ(session.frame_size, (FrameSize{48, 16}));
  EXPECT_FALSE(session.picture.fresh);
  EXPECT_EQ(session.status_text, "Recebendo video (48x16, frame #3)");
}

TEST_F(SessionEventsTest, FirstFrameIsAcceptedWhateverItsNumber) {
  // A last_sequence of 0 means nothing has been accepted yet, so a frame numbered 0 passes and
  // leaves it at 0.
  EXPECT_TRUE(handle_event(session, frame_event(0, testing::flat_jpeg(8, 8, 9, 9, 9))));
  EXPECT_EQ(session.status_text, "Recebendo video (8x8, frame #0)");
  // Still 0: the next frame counts as a first one too.
  EXPECT_TRUE(handle_event(session, frame_event(0, testing::flat_jpeg(16, 8, 9, 9, 9))));
  EXPECT_EQ(session.frame_size, (FrameSize{16, 8}));
}

TEST_F(SessionEventsTest, BytesThatAreNotAPictureKeepTheLastPictureAndAreNotRetried) {
  ASSERT_TRUE(handle_event(session, frame_event(1, testing::flat_jpeg(64, 32, 250, 0, 0))));
  const auto shown = session.picture.rgba;
  session.picture.fresh = false;

  const std::string png_head = "\x89PNG\r\n\x1a\n not a jpeg";
  // The header read fails, yet the sequence still advances to 2, so the frame is not retried. The
  // shown picture, its size and fresh keep their values because the decoder swaps buffers only on
  // success.
  EXPECT_TRUE(handle_event(session, frame_event(2, {png_head.begin(), png_head.end()})));
  EXPECT_TRUE(session.status_text.starts_with("Falha ao decodificar frame: ")) << session.status_text;
  EXPECT_GT(session.status_text.size(), std::string("Falha ao decodificar frame: ").size());
  EXPECT_EQ(session.last_sequence, 2u);
  EXPECT_EQ(session.picture.rgba, shown);
  EXPECT_EQ(session.frame_size, (FrameSize{64, 32}));
  EXPECT_FALSE(session.picture.fresh);

  // An empty payload is refused before the JPEG library is called, with its own text.
  EXPECT_TRUE(handle_event(session, frame_event(3, {})));
  EXPECT_EQ(session.status_text, "Falha ao decodificar frame: empty picture");
  // A cut-off picture whose header still reads.
  auto cut = testing::flat_jpeg(64, 32, 0, 0, 250);
  cut.resize(cut.size() / 3);
  // Whether this decodes with a warning or fails, the frame is accepted and counted, so only the
  // sequence is checked.
  handle_event(session, frame_event(4, cut));
  EXPECT_EQ(session.last_sequence, 4u);
}

TEST_F(SessionEventsTest, HugeAnnouncedPicturesAreRefusedAndLeaveTheDecoderReady) {
  const auto good = testing::flat_jpeg(16, 16, 1, 2, 3);
  struct Case {
    std::vector<std::uint8_t> jpeg;
    std::string text;  // a prefix when it ends in ": "
  };
  // 40000x40000 and 4097x4096 pass the header read and are refused by the pixel-count check, whose
  // text carries the announced size.
  const Case cases[] = {
      // Within the format's limits, far beyond any screen.
      {testing::announcing(good, 40000, 40000), "Falha ao decodificar frame: picture too large: 40000x40000"},
      {testing::announcing(good, 4097, 4096), "Falha ao decodificar frame: picture too large: 4097x4096"},
      // Past what the decoder itself accepts: the header read fails halfway.
      {testing::announcing(good, 65535, 65535), "Falha ao decodificar frame: "},
      {testing::announcing(good, 0, 16), "Falha ao decodificar frame: "},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
       "Falha ao decodificar frame: "},
  };
  std::uint64_t sequence = 0;
  // The sequence rises by one for every frame, refused or good, so each frame is newer and
  // accepted. The status after each good frame carries that frame's number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(handle_event(session, frame_event(++sequence, c.jpeg)));
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(session.status_text.starts_with(c.text)) << session.status_text;
    } else {
      EXPECT_EQ(session.status_text, c.text);
    }
    // The next good picture decodes as if nothing had happened.
    EXPECT_TRUE(handle_event(session, frame_event(++sequence, good)));
    EXPECT_EQ(session.status_text, fmt::format("Recebendo video (16x16, frame #{})", sequence));
  }
}

TEST_F(SessionEventsTest, ErrorsAndDisconnectsSetTheStatusText) {
  // An error event sets the text and keeps polling (true). Connected changes nothing, and
  // Disconnected returns false. note_transport_error prefixes the transport error's own text.
  EXPECT_TRUE(handle_event(session, TransportEvent::Error{"invalid frame: bad kind"}));
  EXPECT_EQ(session.status_text, "Erro: invalid frame: bad kind");
  EXPECT_TRUE(handle_event(session, TransportEvent::Connected{}));
  EXPECT_EQ(session.status_text, "Erro: invalid frame: bad kind");
  EXPECT_FALSE(handle_event(session, TransportEvent::Disconnected{}));
  EXPECT_EQ(session.status_text, "Peer desconectado");
  note_transport_error(session, transport::TransportError::receive_failed("gone"));
  EXPECT_EQ(session.status_text, "Erro de transporte: receive failed: gone");
}

TEST_F(SessionEventsTest, OtherMessagesAreIgnored) {
  protocol::ControlMessage::Response response{protocol::MessageId::unchecked("r"), protocol::ProtocolKind::ClipboardPull,
                                              protocol::ControlResponse::Ok{}};
  // A response is not a video frame, so only end_reason is cleared and the waiting text stays.
  EXPECT_TRUE(handle_event(session, TransportEvent::Message{protocol::ControlMessage(response)}));
  EXPECT_EQ(session.status_text, "Conectado ao relay - aguardando video");
}

TEST_F(SessionEventsTest, UnconnectedTransportEndsTheSession) {
  // poll_session checks the transport's status first and ends before trying to receive.
  EXPECT_EQ(poll_session(session), PollOutcome::Ended);
}

TEST(InputRequestTest, WrapsTheMessageAsAnInputEventRequest) {
  // The message id is "input-" followed by the given milliseconds, the kind is InputEvent, and the
  // payload holds the message unchanged.
  const auto message = input_request(protocol::InputMessage::Click{1}, 1700000000123);
  const auto& request = std::get<protocol::ControlMessage::Request>(message);
  EXPECT_EQ(request.message_id.as_str(), "input-1700000000123");
  EXPECT_EQ(request.kind, protocol::ProtocolKind::InputEvent);
  EXPECT_EQ(request.payload, protocol::ControlRequest(protocol::InputMessage(protocol::InputMessage::Click{1})));
}

}  // namespace
}  // namespace harborvale::viewer
