#include "harborvale/agent/relay_url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace harborvale::agent {
namespace {

class RelayUrl : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("HARBORVALE_RELAY_URL"); }
  void TearDown() override { unsetenv("HARBORVALE_RELAY_URL"); }
};

TEST_F(RelayUrl, DerivesPlainWsOnRelayPortFromServerUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:7878", "ws://127.0.0.1:7879/v1/relay"},
      {"https://127.0.0.1", "ws://127.0.0.1:7879/v1/relay"},
      {"http://127.0.0.1:8090/", "ws://127.0.0.1:7879/v1/relay"},
      {"http://127.0.0.1/api", "ws://127.0.0.1/api:7879/v1/relay"},
      {"HTTP://127.0.0.1:7878", "ws://HTTP:7879/v1/relay"},
      {"https://https://127.0.0.1:7878", "ws://127.0.0.1:7879/v1/relay"},
      {"https://http://http://h:1", "ws://h:7879/v1/relay"},
      {"http://https://h", "ws://https:7879/v1/relay"},  // https:// only before http://
      {"127.0.0.1", "ws://127.0.0.1:7879/v1/relay"},
      {"", "ws://:7879/v1/relay"},
      {std::string(kBuiltInApiEndpoint) + "/", "ws://api.harborvale.example/:7879/v1/relay"},
      {std::string(kBuiltInApiEndpoint), std::string(kBuiltInRelayEndpoint)},
  };
  for (const auto& [server, relay] : cases) EXPECT_EQ(relay_url_for_server(server), relay) << server;
  EXPECT_TRUE(std::string_view(kBuiltInRelayEndpoint).starts_with("wss://"));
  EXPECT_TRUE(std::string_view(kBuiltInRelayEndpoint).ends_with("/v1/relay"));
}

TEST_F(RelayUrl, HostAndViewerUrlsAppendRoleRemoteIdAndCredential) {
  EXPECT_EQ(host_relay_url("http://127.0.0.1:7878", 123456789, "s3-cr_t"),
            "ws://127.0.0.1:7879/v1/relay?role=host&remote_id=123456789&node_secret=s3-cr_t");
  EXPECT_EQ(viewer_relay_url("http://127.0.0.1:7878", 987654321, "t1ck-t_"),
            "ws://127.0.0.1:7879/v1/relay?role=client&remote_id=987654321&session=t1ck-t_");
}

TEST_F(RelayUrl, EnvironmentOverrideIsUsedUnchangedWhenValidUnicode) {
  setenv("HARBORVALE_RELAY_URL", "ws://127.0.0.1:9000/v1/relay", 1);
  EXPECT_EQ(host_relay_url(kBuiltInApiEndpoint, 123456789, "s"),
            "ws://127.0.0.1:9000/v1/relay?role=host&remote_id=123456789&node_secret=s");
  EXPECT_EQ(relay_url_for_server("http://elsewhere:1"), "ws://127.0.0.1:9000/v1/relay");

  setenv("HARBORVALE_RELAY_URL", "", 1);
  EXPECT_EQ(host_relay_url("http://x", 123456789, "s"), "?role=host&remote_id=123456789&node_secret=s");

  setenv("HARBORVALE_RELAY_URL", "  not a url ", 1);
  EXPECT_EQ(relay_url_for_server("http://x"), "  not a url ");

  setenv("HARBORVALE_RELAY_URL", "ws://bad\xff", 1);  // not Unicode: ignored
  EXPECT_EQ(relay_url_for_server("http://x:1"), "ws://x:7879/v1/relay");
}

}  // namespace
}  // namespace harborvale::agent
