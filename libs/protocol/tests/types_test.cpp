/*
 * Checks the protocol's value types: how identifier types refuse blank text and name themselves in
 * the error, that accepted text is kept byte for byte, the order in which
 * DeviceFingerprint::create checks its fields, the start-before-expiry rule of
 * SessionSummary::create, and the alternative counts and indices of the message variants that the
 * wire layout depends on.
 */
#include "harborvale/protocol/device.hpp"
#include "harborvale/protocol/ids.hpp"
#include "harborvale/protocol/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace harborvale::protocol {
namespace {

// Blank means empty or all whitespace, Unicode spaces such as U+3000 and U+00A0 included; the
// zero-width space U+200B does not count, so an id made of it alone is accepted. The error's
// payload is the identifier type's name.
TEST(Identifiers, RefuseBlankTextsWithTheTypeName) {
  auto device = DeviceId::create("");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().to_string(), "invalid identifier: DeviceId");

  auto session = SessionId::create(" \t\r\n");
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), ProtocolError::invalid_identifier("SessionId"));

  auto message = MessageId::create("\u3000\u00a0");
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().payload(), "MessageId");
  EXPECT_EQ(UserId::create("").error().payload(), "UserId");

  EXPECT_TRUE(MessageId::create("\u200b").has_value());
}

// create only refuses blank text and never trims, so " 12 " and "12" are distinct values that
// compare unequal and hash apart; unchecked skips even the blank check.
TEST(Identifiers, KeepTextUntrimmedAndCompareByteForByte) {
  auto padded = DeviceId::create(" 12 ");
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->as_str(), " 12 ");
  EXPECT_NE(*padded, DeviceId::create("12").value());

  std::unordered_set<DeviceId> keys{*padded, DeviceId::unchecked("12")};
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(DeviceId::unchecked("  ").as_str(), "  ");
}

TEST(DeviceFingerprintCreate, ChecksInOrder) {
  struct Case {
    std::string device_name, hostname, cpu_model, app_version;
    std::uint64_t memory_mb;
    const char* refused;  // nullptr: accepted
  };
  // Each row breaks the check it names and may also break later ones, which fixes the order:
  // device name, memory (0 refused), hostname, cpu model, app version. An all-zero screen is not
  // checked.
  const Case cases[] = {
      {" ", "", "cpu", "0.1.0", 0, "device name"},
      {"pc", "h", "cpu", "0.1.0", 0, "memory"},
      {"pc", "\t", "", "0.1.0", 1, "hostname"},
      {"pc", "h", "\n", "", 1, "cpu model"},
      {"pc", "h", "cpu", "\u2003", 1, "app version"},
      {"pc", "h", "cpu", "0.1.0", 1, nullptr},
  };
  for (const auto& c : cases) {
    auto result = DeviceFingerprint::create(c.device_name, c.hostname, OperatingSystem::Linux,
                                            PlatformArchitecture::X86_64, c.memory_mb, c.cpu_model, c.app_version,
                                            ScreenMetrics{0, 0, 0});
    if (c.refused == nullptr) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->screen, (ScreenMetrics{0, 0, 0}));
      EXPECT_EQ(result->hostname, "h");
    } else {
      ASSERT_FALSE(result.has_value()) << c.refused;
      EXPECT_EQ(result.error(), ProtocolError::invalid_payload(c.refused));
      EXPECT_EQ(result.error().to_string(), std::string("invalid payload: ") + c.refused);
    }
  }
}

// Expiration must be strictly after start: equal (5, 5) and earlier (6, 5) are both refused. A
// created summary starts Active with no close time.
TEST(SessionSummaryCreate, NeedsExpirationAfterStart) {
  EXPECT_EQ(SessionSummary::create("s", "u", "d", 5, 5).error(), ProtocolError::invalid_payload("session expiration"));
  EXPECT_FALSE(SessionSummary::create("s", "u", "d", 6, 5).has_value());
  auto ok = SessionSummary::create("s", "u", "d", 5, 6);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->state, SessionState::Active);
  EXPECT_FALSE(ok->closed_at_unix_ms.has_value());
}

// These counts and indices are the numbers the encoder writes, so reordering or adding an
// alternative changes the wire layout; VideoFrame must stay the last kind, one below
// kProtocolKindCount.
TEST(Variants, CountsAndIndices) {
  EXPECT_EQ(std::variant_size_v<ControlRequest::variant>, 9u);
  EXPECT_EQ(std::variant_size_v<ControlResponse::variant>, 6u);
  EXPECT_EQ(std::variant_size_v<InputMessage::variant>, 9u);
  EXPECT_EQ(std::variant_size_v<ControlMessage::variant>, 3u);
  EXPECT_EQ(static_cast<std::uint32_t>(ProtocolKind::VideoFrame) + 1, kProtocolKindCount);
  EXPECT_EQ(ControlRequest{InputMessage{input::KeyUp{1}}}.index(), 8u);
  EXPECT_EQ(ControlRequest{request::ClipboardPull{}}.index(), 7u);
  EXPECT_EQ(ControlResponse{response::Error{}}.index(), 5u);
  EXPECT_EQ(InputMessage{input::Scroll{}}.index(), 5u);
}

}  // namespace
}  // namespace harborvale::protocol
