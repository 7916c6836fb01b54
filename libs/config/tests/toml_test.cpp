/*
 * Tests the TOML form of the configuration record: the exact text written for the defaults, the
 * refusal to write values above TOML's signed range, a round trip through writer and reader, the
 * extra shapes the reader accepts, rejected inputs with their exact messages, and file loading.
 * Most inputs take the defaults text and replace one key's line. Each rejected case therefore
 * differs from a valid document in a single place.
 */
#include <harborvale/config/app_config.hpp>

#include <gtest/gtest.h>

#include "harborvale/test_support/files.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace harborvale::config {
namespace {

// Matches the writer's fixed layout for AppConfig::defaults() byte for byte, and reads back to
// those defaults.
constexpr std::string_view kDefaultsText =
    "[transport]\n"
    "server_url = \"ws://127.0.0.1:8080\"\n"
    "connect_timeout_ms = 5000\n"
    "\n"
    "[display]\n"
    "fullscreen_on_connect = false\n"
    "preferred_quality = 80\n"
    "\n"
    "[reconnect]\n"
    "enabled = true\n"
    "max_attempts = 5\n"
    "base_delay_ms = 500\n"
    "\n"
    "[clipboard]\n"
    "sync_enabled = true\n";

TEST(TomlWriteTest, DefaultsGiveTheFifteenLines) {
  const auto text = AppConfig::defaults().to_toml_string();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kDefaultsText);
}

TEST(TomlWriteTest, ValueAboveSignedRangeFails) {
  for (const bool in_delay : {false, true}) {
    AppConfig config;
    (in_delay ? config.reconnect.base_delay_ms : config.transport.connect_timeout_ms) = 9223372036854775808ULL;
    const auto text = config.to_toml_string();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().to_string(), "parse error: out-of-range value for u64 type");
  }
  AppConfig largest;
  largest.transport.connect_timeout_ms = 9223372036854775807ULL;
  EXPECT_TRUE(largest.to_toml_string());
}

TEST(TomlRoundTripTest, WrittenRecordReadsBackEqual) {
  AppConfig config;
  // The URL holds a non-ASCII letter, a quote, a backslash, a newline, a tab, a control byte and
  // DEL. Every escaping branch of the writer must therefore read back to the same bytes.
  config.transport.server_url = "wss://h\u00e9\"\\\n\t\x01\x7f/";
  // The largest writable u64 and the u32 maximum below check that range limits agree on both sides
  // of the round trip.
  config.transport.connect_timeout_ms = 9223372036854775807ULL;
  config.display = {true, 100};
  config.reconnect = {true, 4294967295U, 1};
  config.clipboard.sync_enabled = false;

  const auto text = config.to_toml_string();
  ASSERT_TRUE(text) << text.error();
  const auto back = AppConfig::from_toml_str(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);

  const auto defaults = AppConfig::from_toml_str(kDefaultsText);
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(*defaults, AppConfig::defaults());
}

TEST(TomlReadTest, AcceptsOtherShapesOfTheSameRecord) {
  // Covers an inline table with an unknown key, an array section whose extra element is never
  // read, dotted keys, a standard table and unknown top-level keys. Reconnect's zeros pass because
  // validation skips attempts and delay when reconnecting is disabled.
  const auto read = AppConfig::from_toml_str(
      "extra = [1, 2]\n"
      "transport = { server_url = \"ws://a\", connect_timeout_ms = 7, unknown = {} }\n"
      "display = [true, 75, \"ignored\"]\n"
      "reconnect.enabled = false\n"
      "reconnect.max_attempts = 0\n"
      "reconnect.base_delay_ms = 0\n"
      "[clipboard]\n"
      "sync_enabled = false\n"
      "[more]\n"
      "x = 1\n");
  ASSERT_TRUE(read) << read.error();
  AppConfig expected;
  expected.transport = {"ws://a", 7};
  expected.display = {true, 75};
  expected.reconnect = {false, 0, 0};
  expected.clipboard.sync_enabled = false;
  EXPECT_EQ(*read, expected);
}

// Replaces the first line starting with "key = " up to its newline, which stays in place; an empty
// replacement leaves a blank line. The first match decides, so "enabled" hits reconnect's line,
// which comes before sync_enabled's.
std::string with_line(std::string_view key, std::string_view replacement) {
  std::string text(kDefaultsText);
  const auto at = text.find(std::string(key) + " = ");
  const auto end = text.find('\n', at);
  text.replace(at, end - at, replacement);
  return text;
}

struct RejectCase {
  const char* name;
  std::string text;
  std::string error;  // full display text
};

class TomlRejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(TomlRejectTest, ReportsTheReadingRule) {
  const auto read = AppConfig::from_toml_str(GetParam().text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), GetParam().error);
}

// Each case is a whole document with the full error text. The first two show that sections are
// checked for presence in declaration order. Quality 0 reads as a u8 and then fails validation.
// The last case shows a bad value reporting before the missing server_url.
INSTANTIATE_TEST_SUITE_P(
    Rules, TomlRejectTest,
    testing::Values(
        RejectCase{"MissingSection", std::string(kDefaultsText.substr(0, kDefaultsText.find("\n[clipboard]"))),
                   "parse error: missing field `clipboard`"},
        RejectCase{"FirstMissingSectionInDeclarationOrder", "[clipboard]\nsync_enabled = true\n",
                   "parse error: missing field `transport`"},
        RejectCase{"MissingKey", with_line("max_attempts", ""), "parse error: missing field `max_attempts`"},
        RejectCase{"QualityOutOfRange", with_line("preferred_quality", "preferred_quality = 300"),
                   "parse error: invalid value: integer `300`, expected u8"},
        RejectCase{"QualityZeroReadsThenFailsValidation", with_line("preferred_quality", "preferred_quality = 0"),
                   "validation error: display.preferred_quality must be between 1 and 100"},
        RejectCase{"NegativeU64", with_line("connect_timeout_ms", "connect_timeout_ms = -1"),
                   "parse error: invalid value: integer `-1`, expected u64"},
        RejectCase{"AttemptsAboveU32", with_line("max_attempts", "max_attempts = 4294967296"),
                   "parse error: invalid value: integer `4294967296`, expected u32"},
        RejectCase{"IntegerForBoolean", with_line("enabled", "enabled = 1"),
                   "parse error: invalid type: integer `1`, expected a boolean"},
        RejectCase{"FloatForInteger", with_line("base_delay_ms", "base_delay_ms = 5.0"),
                   "parse error: invalid type: floating point `5.0`, expected u64"},
        RejectCase{"BooleanForString", with_line("server_url", "server_url = true"),
                   "parse error: invalid type: boolean `true`, expected a string"},
        RejectCase{"StringForBoolean", with_line("sync_enabled", "sync_enabled = \"yes\""),
                   "parse error: invalid type: string \"yes\", expected a boolean"},
        RejectCase{"IntegerForSection", "transport = 5\n", "parse error: invalid type: integer `5`, expected struct TransportConfig"},
        RejectCase{"ShortArraySection", "display = [true]\n",
                   "parse error: invalid length 1, expected struct DisplayConfig with 2 elements"},
        RejectCase{"EmptyArrayClipboard", "clipboard = []\n",
                   "parse error: invalid length 0, expected struct ClipboardConfig with 1 element"},
        // Earlier sections in the document report first, whatever their declared order.
        RejectCase{"DocumentOrderDecides", "clipboard = 1\ntransport = 2\n",
                   "parse error: invalid type: integer `1`, expected struct ClipboardConfig"},
        RejectCase{"BadValueBeforeMissingKey", "[transport]\nconnect_timeout_ms = true\n",
                   "parse error: invalid type: boolean `true`, expected u64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TomlReadTest, DuplicateKeyIsSyntaxFailure) {
  const auto read = AppConfig::from_toml_str(with_line("enabled", "enabled = true\nenabled = false"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ConfigError::Kind::Parse);
  EXPECT_NE(read.error().detail().find("line 11"), std::string::npos) << read.error();
}

class LoadTest : public testing::Test {
 protected:
  // Writes the bytes unchanged in binary mode, so the lone non-UTF-8 byte in the last load case
  // reaches load as is.
  std::filesystem::path write(std::string_view name, std::string_view bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const test_support::TempDir temp_;
  // Declared after temp_ so that the directory exists before its path is taken; members initialise
  // in declaration order.
  const std::filesystem::path dir_ = temp_.path();
};

TEST_F(LoadTest, ReadsFileThroughTheTextReader) {
  const auto config = AppConfig::load(write("ok.toml", kDefaultsText));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, AppConfig::defaults());

  const auto invalid = AppConfig::load(write("bad.toml", "transport = 5\n"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ConfigError::Kind::Parse);
}

TEST_F(LoadTest, FileFailuresAreIoErrors) {
  const auto missing = AppConfig::load(dir_ / "absent.toml");
  ASSERT_FALSE(missing);
  // The expected texts are the platform's messages for a missing file and for a directory, as
  // produced through the error code's message.
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory");

  // The directory path is expected to fail as "Is a directory", the read failure that the stdio
  // reader reports instead of treating it as end of file.
  const auto folder = AppConfig::load(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(), "io error: Is a directory");

  // "\xe9" alone is not valid UTF-8, so load rejects the file as an Io error before any TOML
  // reading.
  const auto not_utf8 = AppConfig::load(write("latin1.toml", "[transport]\nserver_url = \"\xe9\"\n"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string(), "io error: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace harborvale::config
