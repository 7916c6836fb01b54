/*
 * Tests relay address derivation and display against fixed expected strings. The derivation cases
 * pin the parsing edges of relay_url_for_server, including odd inputs that still yield some URL.
 * The masking cases show which query keys printable_relay_url hides. The last two tests cover the
 * appended query and a configured relay that is taken verbatim.
 */
#include "harborvale/relay_address/relay_url.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace harborvale::relay_address {
namespace {

TEST(RelayUrl, DerivesTheRelayFromTheServerUrl) {
  const std::pair<std::string, std::string> cases[] = {
      // Plain http: ws on the relay port of the API's host.
      {"http://127.0.0.1:7878", "ws://127.0.0.1:7879/v1/relay"},
      {"http://127.0.0.1:8090/", "ws://127.0.0.1:7879/v1/relay"},
      {"http://127.0.0.1/api", "ws://127.0.0.1:7879/v1/relay"},
      {"http://[::1]:7878", "ws://[::1]:7879/v1/relay"},
      {"http://[::1]", "ws://[::1]:7879/v1/relay"},
      {"http://user:pw@h.example:7878/x", "ws://h.example:7879/v1/relay"},
      {"http://h.example?x=1:2", "ws://h.example:7879/v1/relay"},
      {"HTTP://127.0.0.1:7878", "ws://HTTP:7879/v1/relay"},
      {"http://https://h", "ws://https:7879/v1/relay"},  // https:// only before http://
      {"127.0.0.1", "ws://127.0.0.1:7879/v1/relay"},
      {"", "ws://:7879/v1/relay"},
      // https: wss on the server's own host and port, as behind a proxy.
      {"https://h.example.com", "wss://h.example.com/v1/relay"},
      {"https://h:8443/x", "wss://h:8443/v1/relay"},
      {"https://example.com/api", "wss://example.com/v1/relay"},
      {"https://127.0.0.1", "wss://127.0.0.1/v1/relay"},
      {"https://[2001:db8::1]:8443/", "wss://[2001:db8::1]:8443/v1/relay"},
      {"https://u@h:/", "wss://h/v1/relay"},
      {"https://https://127.0.0.1:7878", "wss://127.0.0.1:7878/v1/relay"},
      {std::string(kBuiltInApiEndpoint) + "/", "wss://api.harborvale.example/v1/relay"},
      {std::string(kBuiltInApiEndpoint), std::string(kBuiltInRelayEndpoint)},
  };
  for (const auto& [server, relay] : cases) EXPECT_EQ(relay_url_for_server(server, std::nullopt), relay) << server;
  // The built-in relay must be a secure URL on the same path that derived URLs use.
  EXPECT_TRUE(std::string_view(kBuiltInRelayEndpoint).starts_with("wss://"));
  EXPECT_TRUE(std::string_view(kBuiltInRelayEndpoint).ends_with("/v1/relay"));
}

// Only the exact, case-sensitive keys node_secret and session are masked, even when their values
// are empty. "my_session" and "Session" stay visible, a bare "session" has no value to hide, and
// the fragment survives.
TEST(RelayUrl, PrintableUrlElidesTheSecretAndTheTicket) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://h:7879/v1/relay?role=host&remote_id=123456789&node_secret=s3-cr_t",
       "ws://h:7879/v1/relay?role=host&remote_id=123456789&node_secret=…"},
      {"wss://h/v1/relay?role=client&remote_id=1&session=t1ck-t_", "wss://h/v1/relay?role=client&remote_id=1&session=…"},
      {"ws://h/?session=a&x=1&node_secret=b#f", "ws://h/?session=…&x=1&node_secret=…#f"},
      {"ws://h/?node_secret=&session", "ws://h/?node_secret=…&session"},
      {"ws://h/?my_session=a&Session=b", "ws://h/?my_session=a&Session=b"},
      {"ws://h/v1/relay", "ws://h/v1/relay"},
      {"?role=host&remote_id=1&node_secret=s", "?role=host&remote_id=1&node_secret=…"},
      {"", ""},
  };
  for (const auto& [url, printed] : cases) EXPECT_EQ(printable_relay_url(url), printed) << url;
}

// The query holds only role and remote_id, with neither node_secret nor session.
TEST(RelayUrl, HostAndViewerUrlsAppendRoleAndRemoteIdAndNoCredential) {
  EXPECT_EQ(host_relay_url("http://127.0.0.1:7878", std::nullopt, 123456789),
            "ws://127.0.0.1:7879/v1/relay?role=host&remote_id=123456789");
  EXPECT_EQ(viewer_relay_url("http://127.0.0.1:7878", std::nullopt, 987654321),
            "ws://127.0.0.1:7879/v1/relay?role=client&remote_id=987654321");
}

TEST(RelayUrl, ConfiguredRelayIsUsedUnchanged) {
  const std::string_view configured = "ws://127.0.0.1:9000/v1/relay";
  EXPECT_EQ(host_relay_url(kBuiltInApiEndpoint, configured, 123456789),
            "ws://127.0.0.1:9000/v1/relay?role=host&remote_id=123456789");
  EXPECT_EQ(relay_url_for_server("http://elsewhere:1", configured), "ws://127.0.0.1:9000/v1/relay");

  // An empty configured relay still counts as configured, so the result is a bare query with no
  // scheme or host.
  EXPECT_EQ(host_relay_url("http://x", "", 123456789), "?role=host&remote_id=123456789");

  // No validation is done: whitespace and non-URL text pass through untouched.
  EXPECT_EQ(relay_url_for_server("http://x", "  not a url "), "  not a url ");
}

}  // namespace
}  // namespace harborvale::relay_address
