#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "harborvale/cli/cli.hpp"
#include "harborvale/relay_address/relay_url.hpp"

namespace harborvale::cli {
namespace {

constexpr const char* kVariables[] = {"HARBORVALE_SERVER_URL", "HARBORVALE_RELAY_URL", "HARBORVALE_ACCESS_TOKEN"};

// Each test starts with none of the client's variables set.
class ClientSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ClientSettingsTest, UnsetVariablesGiveTheBuiltInServerAndNothingElse) {
  const ClientSettings settings = read_client_settings();
  EXPECT_EQ(settings.server_url, relay_address::kBuiltInApiEndpoint);
  EXPECT_EQ(settings.relay_url, std::nullopt);
  EXPECT_EQ(settings.access_token, std::nullopt);
}

TEST_F(ClientSettingsTest, SetValuesAreTakenUnchangedAndInvalidUnicodeCountsAsUnset) {
  setenv("HARBORVALE_SERVER_URL", " http://192.0.2.10:7878/ ", 1);
  setenv("HARBORVALE_RELAY_URL", "ws://bad\xff", 1);
  setenv("HARBORVALE_ACCESS_TOKEN", "", 1);
  ClientSettings settings = read_client_settings();
  EXPECT_EQ(settings.server_url, " http://192.0.2.10:7878/ ");
  EXPECT_EQ(settings.relay_url, std::nullopt);
  EXPECT_EQ(settings.access_token, "");

  setenv("HARBORVALE_RELAY_URL", "  not a url ", 1);
  settings = read_client_settings();
  EXPECT_EQ(settings.relay_url, "  not a url ");
}

}  // namespace
}  // namespace harborvale::cli
