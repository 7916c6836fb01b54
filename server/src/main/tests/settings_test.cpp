/*
 * Tests read_server_settings against the process environment: defaults when nothing is set, values
 * taken byte for byte, invalid UTF-8 read as unset, and the error texts for a bad proxy list or
 * ping interval. The fixture clears every listed variable before each test and restores the
 * process's own values afterwards. This way no test sees outside settings or leaves its own
 * behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "harborvale/server/settings.hpp"

namespace harborvale::server {
namespace {

// Must list every variable read_server_settings reads; one left out could reach a test from the
// outside environment or from an earlier test.
constexpr const char* kVariables[] = {"HARBORVALE_SERVER_BIND",     "HARBORVALE_DB_PATH",
                                      "HARBORVALE_RELAY_BIND",      "HARBORVALE_UPDATE_BASE_URL",
                                      "HARBORVALE_UPDATE_NOTES",    "HARBORVALE_JWT_SECRET",
                                      "HARBORVALE_TRUSTED_PROXIES", "HARBORVALE_RELAY_PING_SECONDS"};

// Each test starts with none of the server's variables set; the process's
// own values come back afterwards.
class ServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // Saved in kVariables order, which TearDown relies on to pair each saved value with its name
      // by index.
      saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      // A variable that was unset before the test is unset again, rather than left holding the
      // test's value.
      saved_[i] ? setenv(kVariables[i], saved_[i]->c_str(), 1) : unsetenv(kVariables[i]);
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(ServerSettingsTest, UnsetVariablesGiveTheDefaults) {
  const ServerSettings settings = read_server_settings().value();
  EXPECT_EQ(settings.http_bind, "0.0.0.0:7878");
  EXPECT_EQ(settings.db_path, "./data/harborvale.sqlite3");
  EXPECT_EQ(settings.relay_bind, "0.0.0.0:7879");
  EXPECT_EQ(settings.update.base_url, "http://127.0.0.1:8090");
  EXPECT_EQ(settings.update.notes, std::nullopt);
  EXPECT_EQ(settings.jwt_secret, std::nullopt);
  EXPECT_TRUE(settings.trusted_proxies.empty());
  EXPECT_EQ(settings.relay_ping_interval, std::nullopt);
}

TEST_F(ServerSettingsTest, SetValuesAreTakenUnchangedAndInvalidUnicodeCountsAsUnset) {
  setenv("HARBORVALE_SERVER_BIND", "", 1);
  setenv("HARBORVALE_DB_PATH", " nodes.db ", 1);
  // The trailing \xff byte makes this value invalid UTF-8, so relay_bind keeps its default below.
  setenv("HARBORVALE_RELAY_BIND", "127.0.0.1:9\xff", 1);
  setenv("HARBORVALE_UPDATE_BASE_URL", "https://updates.example//", 1);
  setenv("HARBORVALE_UPDATE_NOTES", "", 1);
  setenv("HARBORVALE_JWT_SECRET", " s3cret\t", 1);
  setenv("HARBORVALE_TRUSTED_PROXIES", "127.0.0.1, ::1", 1);
  const ServerSettings settings = read_server_settings().value();
  EXPECT_EQ(settings.http_bind, "");
  EXPECT_EQ(settings.db_path, " nodes.db ");
  EXPECT_EQ(settings.relay_bind, "0.0.0.0:7879");
  EXPECT_EQ(settings.update.base_url, "https://updates.example//");
  EXPECT_EQ(settings.update.notes, "");
  EXPECT_EQ(settings.jwt_secret, " s3cret\t");
  EXPECT_TRUE(settings.trusted_proxies.trusts("::1"));
  EXPECT_FALSE(settings.trusted_proxies.trusts("127.0.0.2"));
}

TEST_F(ServerSettingsTest, AProxyListThatIsNotAddressesIsAnError) {
  setenv("HARBORVALE_TRUSTED_PROXIES", "127.0.0.1,nginx", 1);
  const auto settings = read_server_settings();
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error(),
            R"(invalid HARBORVALE_TRUSTED_PROXIES: "nginx" is not an IP address)");
}

TEST_F(ServerSettingsTest, TheRelayPingIntervalIsAWholeNumberOfSecondsUpToAnHour) {
  // "0045" shows that leading zeros are accepted and read as decimal.
  for (const auto& [text, seconds] : {std::pair{"1", 1}, {"30", 30}, {"0045", 45}, {"3600", 3600}}) {
    setenv("HARBORVALE_RELAY_PING_SECONDS", text, 1);
    EXPECT_EQ(read_server_settings().value().relay_ping_interval, std::chrono::seconds(seconds)) << text;
  }
  // All of these are refused with the same message: empty, zero, above 3600, signed, fractional,
  // padded, suffixed, and a number far beyond 64 bits.
  for (const char* text : {"", "0", "3601", "-5", "+5", "1.5", " 30", "30s", "99999999999999999999999"}) {
    setenv("HARBORVALE_RELAY_PING_SECONDS", text, 1);
    const auto settings = read_server_settings();
    ASSERT_FALSE(settings.has_value()) << text;
    EXPECT_EQ(settings.error(), std::string("invalid HARBORVALE_RELAY_PING_SECONDS: \"") + text +
                                    "\" is not a whole number of seconds from 1 to 3600");
  }
}

}  // namespace
}  // namespace harborvale::server
