/*
 * Tests read_client_settings against the real process environment. Each test clears the four
 * client variables before and after it runs, sets some with setenv, and then compares the returned
 * fields or the error. Together the cases pin down three rules: set values are taken verbatim, a
 * value that is not valid Unicode counts as unset, and the ping interval accepts only plain digits
 * from 1 to 3600.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "harborvale/cli/cli.hpp"
#include "harborvale/relay_address/relay_url.hpp"

namespace harborvale::cli {
namespace {

// This list must name every variable read_client_settings reads, or a value set in one test would
// leak into the next.
constexpr const char* kVariables[] = {"HARBORVALE_SERVER_URL", "HARBORVALE_RELAY_URL", "HARBORVALE_ACCESS_TOKEN",
                                     "HARBORVALE_RELAY_PING_SECONDS"};

// Each test starts with none of the client's variables set.
class ClientSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  // Clearing again on teardown keeps the variables from outliving the test within the same
  // process.
  void TearDown() override { SetUp(); }
};

TEST_F(ClientSettingsTest, UnsetVariablesGiveTheBuiltInServerAndNothingElse) {
  const ClientSettings settings = read_client_settings().value();
  EXPECT_EQ(settings.server_url, relay_address::kBuiltInApiEndpoint);
  EXPECT_EQ(settings.relay_url, std::nullopt);
  EXPECT_EQ(settings.access_token, std::nullopt);
  EXPECT_EQ(settings.relay_ping_interval, std::chrono::seconds(30));
}

TEST_F(ClientSettingsTest, SetValuesAreTakenUnchangedAndInvalidUnicodeCountsAsUnset) {
  // The surrounding spaces and trailing slash survive, which shows no trimming or normalising is
  // done.
  setenv("HARBORVALE_SERVER_URL", " http://192.0.2.10:7878/ ", 1);
  setenv("HARBORVALE_RELAY_URL", "ws://bad\xff", 1);
  // An empty value counts as set: it yields "" rather than nullopt.
  setenv("HARBORVALE_ACCESS_TOKEN", "", 1);
  ClientSettings settings = read_client_settings().value();
  EXPECT_EQ(settings.server_url, " http://192.0.2.10:7878/ ");
  EXPECT_EQ(settings.relay_url, std::nullopt);
  EXPECT_EQ(settings.access_token, "");

  // Only Unicode validity decides here; a value that is no URL at all is still accepted.
  setenv("HARBORVALE_RELAY_URL", "  not a url ", 1);
  settings = read_client_settings().value();
  EXPECT_EQ(settings.relay_url, "  not a url ");
}

TEST_F(ClientSettingsTest, PingSecondsAreWholeSecondsFromOneToAnHourAndAnythingElseFails) {
  // "007" passes as 7 because leading zeros are allowed. A sign, whitespace, a fraction, an empty
  // value or an overflowing number each fail with the same message, which quotes the raw value.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"1", 1},     {"2", 2},       {"3600", 3600}, {"007", 7},        {"0", std::nullopt},
      {"3601", std::nullopt}, {"", std::nullopt}, {" 5", std::nullopt}, {"+5", std::nullopt},
      {"-5", std::nullopt},   {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [value, seconds] : cases) {
    // SCOPED_TRACE labels any failure with the case's value.
    SCOPED_TRACE(value);
    setenv("HARBORVALE_RELAY_PING_SECONDS", value, 1);
    const auto settings = read_client_settings();
    if (seconds) {
      ASSERT_TRUE(settings.has_value()) << settings.error();
      EXPECT_EQ(settings->relay_ping_interval, std::chrono::seconds(*seconds));
    } else {
      ASSERT_FALSE(settings.has_value());
      EXPECT_EQ(settings.error(), fmt::format("invalid HARBORVALE_RELAY_PING_SECONDS: \"{}\" is not a whole number "
                                              "of seconds from 1 to 3600",
                                              value));
    }
  }
  // Not valid Unicode counts as unset, as for every other variable.
  setenv("HARBORVALE_RELAY_PING_SECONDS", "\xff", 1);
  // An unreadable ping value falls back to the 30-second default rather than failing.
  EXPECT_EQ(read_client_settings().value().relay_ping_interval, std::chrono::seconds(30));
}

}  // namespace
}  // namespace harborvale::cli
