/*
 * Pins the binary layout of ControlMessage byte for byte: integers are little-endian, and each
 * message is an outer variant index (0 request, 1 response, 2 video frame), a u64-length-prefixed
 * identifier, a u32 kind, then the payload's own indices and fields. Expected bytes come from the
 * hand builder B, from literal arrays, or from worked examples parsed out of the layout guide, so
 * the encoder is never checked against itself. A table of every variant with its size drives the
 * round-trip, exact-capacity and truncation tests. A second table of malformed inputs fixes each
 * decode error's kind, its text, and which fault is reported when several are present.
 */
#include "harborvale/protocol/wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harborvale::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds relay bytes by hand, field by field, independently of the encoder.
struct B {
  // The bytes written so far, in call order.
  Bytes out;
  B& u8(std::uint8_t v) { out.push_back(v); return *this; }
  // Least significant byte first, matching the encoder's little-endian integers: u32(11) gives 0b
  // 00 00 00.
  B& u32(std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); return *this; }
  B& u64(std::uint64_t v) { for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); return *this; }
  B& raw(std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); return *this; }
  B& raw(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); return *this; }
  // A string as the layout writes it: its byte count as a u64, then the bytes with no terminator,
  // so text("x") is nine bytes.
  B& text(std::string_view s) { return u64(s.size()).raw(s); }
};

// A failed encode is recorded as a test failure and yields no bytes, so the calling test still
// runs and reports its own mismatch.
Bytes encode(const ControlMessage& m) {
  auto bytes = encode_control_message(m);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// Wraps a payload as outer alternative 0; the id goes in unchecked so blank ids can be tested.
ControlMessage request(std::string id, ProtocolKind kind, ControlRequest payload) {
  return RequestEnvelope{MessageId::unchecked(std::move(id)), kind, std::move(payload)};
}
ControlMessage response(std::string id, ProtocolKind kind, ControlResponse payload) {
  return ResponseEnvelope{MessageId::unchecked(std::move(id)), kind, std::move(payload)};
}

// Layout: 02000000 outer index, u64 7 and "frame-7", kind 11, frame number u64 7, width u32 1366
// (0x0556), height u32 768 (0x0300), u64 JPEG length 8, then the JPEG. The fixed parts are
// 4+8+4+8+4+4+8 = 40 bytes, and the 7-byte id brings them to 47.
TEST(WireLayout, VideoFrameIs47PlusJpegBytes) {
  const Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0xff, 0xd9};
  const ControlMessage frame = VideoFrameEnvelope{MessageId::unchecked("frame-7"), ProtocolKind::VideoFrame,
                                                  VideoFrameMessage{7, 1366, 768, jpeg}};
  Bytes expected = {0x02, 0x00, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x66, 0x72, 0x61, 0x6d, 0x65, 0x2d, 0x37,
                    0x0b, 0x00, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x56, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                    0x08, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), jpeg.begin(), jpeg.end());
  const Bytes bytes = encode(frame);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 47 + jpeg.size());
  // Capacity equal to size shows the encoder reserves the exact length up front.
  EXPECT_EQ(bytes.capacity(), bytes.size());
}

TEST(WireLayout, InputRequestIs51Bytes) {
  const std::string id = "input-1734180000123";
  // 4 outer index + 8 + 19 id + 4 kind + 4 request index 8 (input) + 4 input index 0 + 4 x + 4 y =
  // 51; y = -5 is written as two's complement fb ff ff ff.
  const Bytes bytes = encode(request(id, ProtocolKind::InputEvent, InputMessage{input::MoveMouse{100, -5}}));
  const Bytes expected = B{}.raw({0, 0, 0, 0}).text(id).raw({9, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0,
                                                             0xfb, 0xff, 0xff, 0xff}).out;
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 51u);
}

TEST(WireLayout, ClipboardAnswersAre33And23Bytes) {
  // A response with kind 8 and response index 4, then a presence byte: 1 followed by the u64
  // length and the text gives 33 bytes, while 0 alone with nothing after it gives 23.
  const Bytes with_text = encode(response("c1", ProtocolKind::ClipboardPull, response::ClipboardText{"hi"}));
  EXPECT_EQ(with_text, (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x63, 0x31, 8, 0, 0, 0, 4, 0, 0, 0, 1,
                              2, 0, 0, 0, 0, 0, 0, 0, 0x68, 0x69}));
  const Bytes without = encode(response("c1", ProtocolKind::ClipboardPull, response::ClipboardText{}));
  EXPECT_EQ(without, (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x63, 0x31, 8, 0, 0, 0, 4, 0, 0, 0, 0}));
}

// The bytes of one worked example in the layout guide: lines of
// "offset  hex bytes  | meaning" inside the block after its marker.
Bytes guide_example(const std::string& guide, const std::string& name) {
  // Only the first marker with this name is read.
  const auto marker = guide.find("<!-- wire-example: " + name + " -->");
  EXPECT_NE(marker, std::string::npos) << name;
  if (marker == std::string::npos) return {};
  const auto open = guide.find("```text\n", marker);
  // The 8 skips the opening fence "```text\n" itself.
  const auto close = guide.find("\n```", open + 8);
  std::istringstream block(guide.substr(open + 8, close - open - 8));
  Bytes out;
  for (std::string line; std::getline(block, line);) {
    // Text after '|' is the meaning column and is dropped; the rest starts with a decimal offset,
    // followed by the bytes as hex tokens.
    std::istringstream hex(line.substr(0, line.find('|')));
    std::size_t offset = 0;
    hex >> offset;
    // Each line's offset must equal the number of bytes collected so far, so a skipped or doubled
    // byte in the guide is reported at the line where it happens.
    EXPECT_EQ(offset, out.size()) << name << ": " << line;
    for (std::string byte; hex >> byte;) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  return out;
}

TEST(WireLayout, GuideExamplesAreWhatTheEncoderWrites) {
  std::ifstream file(HARBORVALE_WIRE_GUIDE);
  ASSERT_TRUE(file) << HARBORVALE_WIRE_GUIDE;
  const std::string guide((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  using K = ProtocolKind;
  const std::pair<std::string, ControlMessage> examples[] = {
      {"video-frame", VideoFrameEnvelope{MessageId::unchecked("frame-7"), K::VideoFrame,
                                         VideoFrameMessage{7, 1366, 768, {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0xff, 0xd9}}}},
      {"input-move-mouse", request("input-1734180000123", K::InputEvent, InputMessage{input::MoveMouse{100, -5}})},
      {"input-click", request("k1", K::InputEvent, InputMessage{input::Click{0}})},
      {"input-type-text", request("t1", K::InputEvent, InputMessage{input::TypeText{"olá"}})},
      {"login", request("m1", K::AuthLogin, request::Login{"a@b.c", "pw"})},
      {"register-device",
       request("r1", K::DeviceRegister,
               request::RegisterDevice{DeviceFingerprint{"Sala", "sala-pc", OperatingSystem::Windows,
                                                         PlatformArchitecture::X86_64, 16384, "Xeon", "0.1.0",
                                                         ScreenMetrics{1920, 1080, 125}}})},
      {"heartbeat", request("h1", K::DeviceHeartbeat, HeartbeatMessage{DeviceId::unchecked("7"), 1734180000123})},
      {"clipboard-pull", request("p1", K::ClipboardPull, request::ClipboardPull{})},
      {"clipboard-text", response("c1", K::ClipboardPull, response::ClipboardText{"hi"})},
      {"clipboard-no-text", response("c1", K::ClipboardPull, response::ClipboardText{})},
      {"authenticated", response("m1", K::AuthLogin, response::Authenticated{UserId::unchecked("17"), "acc", "ref"})},
      {"error", response("o1", K::SessionOpen, response::Error{"unsupported", "no"})},
      {"session-open",
       request("open-1734180000123", K::SessionOpen, request::OpenSession{DeviceId::unchecked("123456789")})},
  };
  // Counting markers ties the guide to this table: an example added to the guide without a row
  // here makes the counts differ.
  std::size_t markers = 0;
  for (auto at = guide.find("<!-- wire-example: "); at != std::string::npos;
       at = guide.find("<!-- wire-example: ", at + 1)) {
    ++markers;
  }
  EXPECT_EQ(markers, std::size(examples)) << "every example in the guide is checked here";
  // Each example is checked both ways: the encoder must write the guide's bytes, and decoding
  // those bytes must give the message back.
  for (const auto& [name, message] : examples) {
    const Bytes bytes = guide_example(guide, name);
    EXPECT_EQ(encode(message), bytes) << name;
    auto decoded = decode_control_message(bytes);
    ASSERT_TRUE(decoded.has_value()) << name << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, message) << name;
  }
}

// Fields in layout order; "Sala", "sala-pc", "Xeon" and "0.1.0" are 4, 7, 4 and 5 bytes, as the
// size table uses them.
DeviceFingerprint sample_fingerprint() {
  return DeviceFingerprint{"Sala", "sala-pc", OperatingSystem::MacOS, PlatformArchitecture::AArch64,
                           16384, "Xeon", "0.1.0", ScreenMetrics{1920, 1080, 125}};
}

struct SizedMessage {
  ControlMessage message;
  std::size_t expected_size;
};

// Every variant with the size the layout gives it; L = 3 throughout.
std::vector<SizedMessage> every_variant() {
  // One kind serves every row because it is written as a plain u32 and does not change the size. A
  // request or response is 4+8+4+4 = 20 bytes before its fields, and a string adds 8 plus its
  // bytes, so Login is 20+8+8 = 36 plus L and both texts. A fingerprint adds 58: four string
  // counts 32, os 4, arch 4, memory 8, screen 10. ClipboardText{} adds only a presence byte (21),
  // and {""} adds a presence byte and a zero count (29). "olá" and "ação" are 4 and 6 UTF-8 bytes.
  const auto k = ProtocolKind::ControlStream;
  return {
      {VideoFrameEnvelope{MessageId::unchecked("f-1"), ProtocolKind::VideoFrame, VideoFrameMessage{1, 2, 3, Bytes(5, 0xab)}}, 40 + 3 + 5},
      {request("abc", k, request::Login{"a@b.c", "secret"}), 36 + 3 + 5 + 6},
      {request("abc", k, request::RefreshToken{"tok"}), 28 + 3 + 3},
      {request("abc", k, request::RegisterDevice{sample_fingerprint()}), 78 + 3 + 4 + 7 + 4 + 5},
      {request("abc", k, request::OpenSession{DeviceId::unchecked("12")}), 28 + 3 + 2},
      {request("abc", k, request::CloseSession{SessionId::unchecked("")}), 28 + 3},
      {request("abc", k, HeartbeatMessage{DeviceId::unchecked("9"), 1734180000123}), 36 + 3 + 1},
      {request("abc", k, ClipboardText{"olá"}), 28 + 3 + 4},
      {request("abc", k, request::ClipboardPull{}), 20 + 3},
      {request("abc", k, InputMessage{input::MoveMouse{-1, 2}}), 32 + 3},
      {request("abc", k, InputMessage{input::MouseDown{0}}), 25 + 3},
      {request("abc", k, InputMessage{input::MouseUp{1}}), 25 + 3},
      {request("abc", k, InputMessage{input::Click{2}}), 25 + 3},
      {request("abc", k, InputMessage{input::DoubleClick{255}}), 25 + 3},
      {request("abc", k, InputMessage{input::Scroll{0, -120}}), 32 + 3},
      {request("abc", k, InputMessage{input::KeyDown{0x41}}), 28 + 3},
      {request("abc", k, InputMessage{input::KeyUp{0xffffffff}}), 28 + 3},
      {request("abc", k, InputMessage{input::TypeText{"ação"}}), 32 + 3 + 6},
      {response("abc", k, response::Ok{}), 20 + 3},
      {response("abc", k, response::Authenticated{UserId::unchecked("1"), "acc", "refr"}), 44 + 3 + 1 + 3 + 4},
      {response("abc", k, response::DeviceRegistered{DeviceId::unchecked("7")}), 28 + 3 + 1},
      {response("abc", k, response::SessionOpened{SessionId::unchecked("77")}), 28 + 3 + 2},
      {response("abc", k, response::ClipboardText{}), 21 + 3},
      {response("abc", k, response::ClipboardText{""}), 29 + 3},
      {response("abc", k, response::Error{"bad", "no way"}), 36 + 3 + 3 + 6},
  };
}

// Which alternative each level of `message` holds, e.g. {0, 8, 3}.
std::vector<std::size_t> alternatives(const ControlMessage& message) {
  // Inner levels are added only where a further variant exists: a request's payload index, and for
  // an input request the input index as well; a video frame's path stays a single entry.
  std::vector<std::size_t> path{message.index()};
  if (const auto* request = std::get_if<RequestEnvelope>(&message)) {
    path.push_back(request->payload.index());
    if (const auto* input = std::get_if<InputMessage>(&request->payload)) path.push_back(input->index());
  } else if (const auto* answer = std::get_if<ResponseEnvelope>(&message)) {
    path.push_back(answer->payload.index());
  }
  return path;
}

TEST(WireRoundTrip, TableHoldsEveryVariant) {
  std::set<std::vector<std::size_t>> seen;
  for (const auto& sized : every_variant()) seen.insert(alternatives(sized.message));
  // {2} is the video frame. {0, 8} is left out because request alternative 8 is the input message,
  // whose paths are listed per input alternative below.
  std::set<std::vector<std::size_t>> all{{2}};
  for (std::size_t i = 0; i < std::variant_size_v<ControlRequest::variant>; ++i) {
    if (i != 8) all.insert({0, i});
  }
  for (std::size_t i = 0; i < std::variant_size_v<InputMessage::variant>; ++i) all.insert({0, 8, i});
  for (std::size_t i = 0; i < std::variant_size_v<ControlResponse::variant>; ++i) all.insert({1, i});
  // A variant added without a row in every_variant fails here, and the message names the missing
  // path.
  for (const auto& path : all) EXPECT_TRUE(seen.contains(path)) << ::testing::PrintToString(path);
}

TEST(WireRoundTrip, EveryVariantHasItsSizeAndDecodesBackEqual) {
  for (const auto& [message, size] : every_variant()) {
    SCOPED_TRACE(::testing::Message() << "message index " << message.index() << ", size " << size);
    const Bytes bytes = encode(message);
    EXPECT_EQ(bytes.size(), size);
    // encoded_size must agree with the bytes actually written, and a capacity equal to it shows a
    // single exact reservation.
    EXPECT_EQ(encoded_size(message), size);
    EXPECT_EQ(bytes.capacity(), size);

    auto decoded = decode_control_message(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, message);
    // Re-encoding the decoded value must repeat the same bytes, so decoding loses nothing.
    EXPECT_EQ(encode(*decoded), bytes);

    // Trailing bytes are ignored: the decoder stops after one message and still succeeds.
    Bytes padded = bytes;
    padded.insert(padded.end(), {0xde, 0xad, 0xbe, 0xef});
    auto from_padded = decode_control_message(padded);
    ASSERT_TRUE(from_padded.has_value());
    EXPECT_EQ(*from_padded, message);
  }
}

TEST(WireDecode, EveryCutShortMessageFailsAsEndOfInput) {
  for (const auto& [message, size] : every_variant()) {
    const Bytes bytes = encode(message);
    // Every strict prefix, the empty one included, must fail. The cut may leave either a short
    // read or a length prefix that overruns the rest, so both error kinds are accepted.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      auto result = decode_control_message(std::span(bytes.data(), cut));
      ASSERT_FALSE(result.has_value()) << "message index " << message.index() << " cut at " << cut;
      const auto kind = result.error().kind();
      EXPECT_TRUE(kind == WireError::Kind::Truncated || kind == WireError::Kind::LengthPastEnd)
          << result.error().to_string();
    }
  }
}

TEST(WireRoundTrip, KindIsNotTiedToPayloadAndBlankIdsAreKept) {
  // The decoder keeps an empty id and does not check that the kind matches the payload: a response
  // with the VideoFrame kind round-trips unchanged.
  const ControlMessage odd = response("", ProtocolKind::VideoFrame, response::Ok{});
  auto decoded = decode_control_message(encode(odd));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(std::holds_alternative<ResponseEnvelope>(*decoded));
  EXPECT_EQ(std::get<ResponseEnvelope>(*decoded).message_id.as_str(), "");
  EXPECT_EQ(std::get<ResponseEnvelope>(*decoded).kind, ProtocolKind::VideoFrame);
}

TEST(WireRoundTrip, SevenByteIdAndFourByteJpegMake51Bytes) {
  const ControlMessage frame = VideoFrameEnvelope{MessageId::unchecked("frame-1"), ProtocolKind::VideoFrame,
                                                  VideoFrameMessage{1, 1, 1, Bytes{1, 2, 3, 4}}};
  // 47 bytes for a frame with a 7-byte id, plus a 4-byte JPEG, makes 51.
  EXPECT_EQ(encode(frame).size(), 51u);
}

Bytes fingerprint_request(std::uint32_t os, std::uint32_t arch) {
  // A registration request (outer 0, id "r", kind 2, request index 2) whose operating system and
  // architecture are raw numbers, so out-of-range values can be written; memory is 1, the screen
  // is 1 by 1, and its last field is the two bytes 100 0.
  return B{}.u32(0).text("r").u32(2).u32(2).text("d").text("h").u32(os).u32(arch).u64(1).text("c").text("v")
      .u32(1).u32(1).raw({100, 0}).out;
}

TEST(WireDecode, RejectsWithTheKindAndText) {
  struct Case {
    const char* name;
    Bytes input;
    WireError::Kind kind;
    std::string text;
  };
  // A short read, whether of an index, a count or fixed-width bytes, reports this text.
  const std::string eof = "io error: unexpected end of file";
  // The texts give each variant's range: 3 outer alternatives, 12 kinds, 9 requests, 6 responses,
  // 9 inputs, 3 operating systems and 2 architectures. A string count past the end gives
  // LengthPastEnd with an empty detail, but a JPEG count past the end gives Truncated. UTF-8
  // faults give the index and length of the first bad sequence: 'a' 'b' e2 82 'c' fails at index
  // 2, with the two-byte prefix that 'c' cuts off. A string's count is checked before its UTF-8,
  // and the operating system before the architecture.
  const Case cases[] = {
      {"empty input", {}, WireError::Kind::Truncated, eof},
      {"index only", {2, 0, 0, 0}, WireError::Kind::Truncated, eof},
      {"short id count", B{}.u32(0).raw({1, 0, 0}).out, WireError::Kind::Truncated, eof},
      {"message index 3", B{}.u32(3).text("x").u32(0).out, WireError::Kind::InvalidVariantIndex,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"message index max", B{}.u32(0xffffffff).out, WireError::Kind::InvalidVariantIndex,
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 3"},
      {"kind 12 before a good payload", B{}.u32(0).text("x").u32(12).u32(7).out,
       WireError::Kind::InvalidVariantIndex, "invalid value: integer `12`, expected variant index 0 <= i < 12"},
      {"id count past end", B{}.u32(0).u64(100).raw("0123456789").out, WireError::Kind::LengthPastEnd,
       "io error: "},
      {"jpeg count past end", B{}.u32(2).text("f").u32(11).u64(1).u32(1).u32(1).u64(100).raw("0123456789").out,
       WireError::Kind::Truncated, eof},
      {"request index 9", B{}.u32(0).text("x").u32(0).u32(9).out, WireError::Kind::InvalidVariantIndex,
       "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"response index 6", B{}.u32(1).text("x").u32(0).u32(6).out, WireError::Kind::InvalidVariantIndex,
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"input index 9", B{}.u32(0).text("x").u32(9).u32(8).u32(9).out, WireError::Kind::InvalidVariantIndex,
       "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"operating system 3", fingerprint_request(3, 2), WireError::Kind::InvalidVariantIndex,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"architecture 2", fingerprint_request(0, 2), WireError::Kind::InvalidVariantIndex,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"button missing", B{}.u32(0).text("x").u32(9).u32(8).u32(1).out, WireError::Kind::Truncated, eof},
      {"presence byte missing", B{}.u32(1).text("x").u32(8).u32(4).out, WireError::Kind::Truncated, eof},
      {"presence byte 2", B{}.u32(1).text("x").u32(8).u32(4).u8(2).text("hi").out,
       WireError::Kind::InvalidOptionTag, "tag for enum is not valid, found 2"},
      {"invalid byte after lead", B{}.u32(0).u64(2).raw({0xc3, 0x28}).u32(0).out, WireError::Kind::InvalidUtf8,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"text ends inside a sequence", B{}.u32(0).text("x").u32(0).u32(6).u64(2).raw({0xe2, 0x82}).out,
       WireError::Kind::InvalidUtf8, "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
      {"maximal subpart of two bytes", B{}.u32(0).u64(5).raw({'a', 'b', 0xe2, 0x82, 'c'}).u32(0).out,
       WireError::Kind::InvalidUtf8, "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 2"},
      {"maximal subpart of three bytes", B{}.u32(0).u64(4).raw({0xf0, 0x9f, 0x98, 'x'}).u32(0).out,
       WireError::Kind::InvalidUtf8, "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
      {"surrogate", B{}.u32(0).u64(3).raw({0xed, 0xa0, 0x80}).u32(0).out, WireError::Kind::InvalidUtf8,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"lone continuation", B{}.u32(0).u64(2).raw({'o', 0x80}).u32(0).out, WireError::Kind::InvalidUtf8,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      // The first fault in layout order wins over any later one.
      {"message index before the identifier", B{}.u32(5).u64(100).out, WireError::Kind::InvalidVariantIndex,
       "invalid value: integer `5`, expected variant index 0 <= i < 3"},
      {"identifier before the kind", B{}.u32(0).u64(2).raw({0xc3, 0x28}).u32(12).out, WireError::Kind::InvalidUtf8,
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"count before the utf-8 test", B{}.u32(0).u64(3).raw({0xc3, 0x28}).out, WireError::Kind::LengthPastEnd,
       "io error: "},
      {"kind before the payload", B{}.u32(0).text("x").u32(12).u32(9).out, WireError::Kind::InvalidVariantIndex,
       "invalid value: integer `12`, expected variant index 0 <= i < 12"},
      {"email before password", B{}.u32(0).text("x").u32(0).u32(0).u64(1).raw({0x80}).u64(50).out,
       WireError::Kind::InvalidUtf8, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"presence byte before the text", B{}.u32(1).text("x").u32(8).u32(4).u8(7).out,
       WireError::Kind::InvalidOptionTag, "tag for enum is not valid, found 7"},
      {"heartbeat time cut short", B{}.u32(0).text("x").u32(3).u32(5).text("7").raw({1, 2, 3}).out,
       WireError::Kind::Truncated, eof},
      {"frame height missing before the jpeg", B{}.u32(2).text("f").u32(11).u64(1).u32(1).out,
       WireError::Kind::Truncated, eof},
  };
  // Both the kind and the full text are compared, so a change to the message text fails just as a
  // change to the kind does.
  for (const auto& c : cases) {
    auto result = decode_control_message(c.input);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(result.error().to_string(), c.text) << c.name;
  }
}

TEST(WireDecode, EmptyIdentifierIsAccepted) {
  // 20 bytes: outer 0, a zero-length id, kind 8, then request index 7, the clipboard pull, which
  // has no fields.
  auto decoded = decode_control_message(B{}.u32(0).u64(0).u32(8).u32(7).out);
  ASSERT_TRUE(decoded.has_value());
  const auto& envelope = std::get<RequestEnvelope>(*decoded);
  EXPECT_EQ(envelope.message_id.as_str(), "");
  EXPECT_TRUE(std::holds_alternative<request::ClipboardPull>(envelope.payload));
}

TEST(WireDecode, ForgedJpegLengthFailsWithoutHugeReservation) {
  // A count near 2^64 must end in Truncated, not in an allocation failure.
  auto result = decode_control_message(B{}.u32(2).text("f").u32(11).u64(1).u32(1).u32(1).u64(~0ull).raw("ab").out);
  // Only two bytes follow the forged count, so the failure has to come from running out of input.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), WireError::Kind::Truncated);
}

}  // namespace
}  // namespace harborvale::protocol
