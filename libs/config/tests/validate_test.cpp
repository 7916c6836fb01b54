/*
 * Runs AppConfig::validate over a table of cases. Each case starts from the defaults, applies one
 * change, and expects either success or the exact message of the first rule that fails. The cases
 * fix the order of the rules: server URL, then connect timeout, then quality range, then reconnect
 * attempts before delay. They treat a URL made only of whitespace, including no-break and
 * ideographic spaces, as empty, and they skip the reconnect rules while reconnect is off. Two
 * further tests pin ConfigError's display prefixes and show that a padded URL is kept as stored.
 */
#include <harborvale/config/app_config.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace harborvale::config {
namespace {

// One table row; the name generator at the end of the instantiation turns `name` into the test's
// suffix, so each name must be unique and usable as a test name.
struct ValidationCase {
  const char* name;
  std::function<void(AppConfig&)> change;
  const char* message;  // nullptr: passes
};

class ValidateTest : public testing::TestWithParam<ValidationCase> {};

TEST_P(ValidateTest, ReportsFirstFailingRule) {
  AppConfig config = AppConfig::defaults();
  GetParam().change(config);
  // Snapshot taken after the change, so the next check proves validate leaves the config
  // untouched, for example that it does not trim the URL.
  const AppConfig before = config;
  const auto result = config.validate();
  EXPECT_EQ(config, before);
  if (GetParam().message == nullptr) {
    // The streamed error() is evaluated only when the expectation fails, so it is never read from
    // a successful result.
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    // ASSERT ends the test here if validation unexpectedly passed, so error() below is only read
    // from a failed result.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ConfigError::validation(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateTest,
    testing::Values(
        ValidationCase{"Defaults", [](AppConfig&) {}, nullptr},
        ValidationCase{"ThreeBlanks", [](AppConfig& c) { c.transport.server_url = "   "; },
                       "transport.server_url cannot be empty"},
        ValidationCase{"NoBreakSpace", [](AppConfig& c) { c.transport.server_url = "\u00A0"; },
                       "transport.server_url cannot be empty"},
        ValidationCase{"IdeographicSpace", [](AppConfig& c) { c.transport.server_url = "\u3000"; },
                       "transport.server_url cannot be empty"},
        ValidationCase{"PaddedUrlPasses", [](AppConfig& c) { c.transport.server_url = " x "; }, nullptr},
        ValidationCase{"EmptyUrlBeatsZeroTimeout",
                       [](AppConfig& c) {
                         // Both the URL and the timeout break a rule; the expected message shows
                         // the URL rule is checked first.
                         c.transport.server_url = "";
                         c.transport.connect_timeout_ms = 0;
                       },
                       "transport.server_url cannot be empty"},
        ValidationCase{"ZeroTimeout", [](AppConfig& c) { c.transport.connect_timeout_ms = 0; },
                       "transport.connect_timeout_ms must be > 0"},
        ValidationCase{"QualityZero", [](AppConfig& c) { c.display.preferred_quality = 0; },
                       "display.preferred_quality must be between 1 and 100"},
        ValidationCase{"Quality101", [](AppConfig& c) { c.display.preferred_quality = 101; },
                       "display.preferred_quality must be between 1 and 100"},
        ValidationCase{"Quality1", [](AppConfig& c) { c.display.preferred_quality = 1; }, nullptr},
        ValidationCase{"Quality100", [](AppConfig& c) { c.display.preferred_quality = 100; }, nullptr},
        ValidationCase{"DisabledReconnectSkipsItsRules",
                       [](AppConfig& c) {
                         // With reconnect off, zero attempts and zero delay still pass.
                         c.reconnect.enabled = false;
                         c.reconnect.max_attempts = 0;
                         c.reconnect.base_delay_ms = 0;
                       },
                       nullptr},
        ValidationCase{"AttemptsBeforeDelay",
                       [](AppConfig& c) {
                         // Both reconnect values are zero; the expected message shows attempts are
                         // checked before delay.
                         c.reconnect.max_attempts = 0;
                         c.reconnect.base_delay_ms = 0;
                       },
                       "reconnect.max_attempts must be > 0"},
        ValidationCase{"ZeroDelay", [](AppConfig& c) { c.reconnect.base_delay_ms = 0; },
                       "reconnect.base_delay_ms must be > 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each error kind's text is its kind name followed by " error: " and the detail, and fmt
// formatting gives the same text as to_string.
TEST(ConfigErrorTest, DisplaysWithItsKindPrefix) {
  EXPECT_EQ(ConfigError::validation("transport.server_url cannot be empty").to_string(),
            "validation error: transport.server_url cannot be empty");
  EXPECT_EQ(ConfigError::parse("x").to_string(), "parse error: x");
  EXPECT_EQ(ConfigError::io("y").to_string(), "io error: y");
  EXPECT_EQ(fmt::format("{}", ConfigError::io("y")), "io error: y");
}

TEST(ValidateTest, KeepsStoredUrlUntrimmed) {
  // Starts from a default-constructed AppConfig rather than AppConfig::defaults(), so the
  // assertion also requires those values to satisfy every rule.
  AppConfig config;
  config.transport.server_url = " x ";
  ASSERT_TRUE(config.validate());
  EXPECT_EQ(config.transport.server_url, " x ");
}

}  // namespace
}  // namespace harborvale::config
