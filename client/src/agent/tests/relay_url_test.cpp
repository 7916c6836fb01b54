#include "harborvale/agent/relay_url.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace harborvale::agent {
namespace {

TEST(RelayUrl, DerivesPlainWsOnRelayPortFromServerUrl) {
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
  for (const auto& [server, relay] : cases) EXPECT_EQ(relay_url_for_server(server, std::nullopt), relay) << server;
  EXPECT_TRUE(std::string_view(kBuiltInRelayEndpoint).starts_with("wss://"));
  EXPECT_TRUE(std::string_view(kBuiltInRelayEndpoint).ends_with("/v1/relay"));
}

TEST(RelayUrl, HostAndViewerUrlsAppendRoleRemoteIdAndCredential) {
  EXPECT_EQ(host_relay_url("http://127.0.0.1:7878", std::nullopt, 123456789, "s3-cr_t"),
            "ws://127.0.0.1:7879/v1/relay?role=host&remote_id=123456789&node_secret=s3-cr_t");
  EXPECT_EQ(viewer_relay_url("http://127.0.0.1:7878", std::nullopt, 987654321, "t1ck-t_"),
            "ws://127.0.0.1:7879/v1/relay?role=client&remote_id=987654321&session=t1ck-t_");
}

TEST(RelayUrl, ConfiguredRelayIsUsedUnchanged) {
  const std::string_view configured = "ws://127.0.0.1:9000/v1/relay";
  EXPECT_EQ(host_relay_url(kBuiltInApiEndpoint, configured, 123456789, "s"),
            "ws://127.0.0.1:9000/v1/relay?role=host&remote_id=123456789&node_secret=s");
  EXPECT_EQ(relay_url_for_server("http://elsewhere:1", configured), "ws://127.0.0.1:9000/v1/relay");

  EXPECT_EQ(host_relay_url("http://x", "", 123456789, "s"), "?role=host&remote_id=123456789&node_secret=s");

  EXPECT_EQ(relay_url_for_server("http://x", "  not a url "), "  not a url ");
}

}  // namespace
}  // namespace harborvale::agent
