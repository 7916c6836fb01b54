/*
 * Runs parse_websocket_url over two tables of URLs: accepted ones must yield the expected secure
 * flag, host, port, Host header text and request target, and rejected ones must fail with exactly
 * the expected error text.
 */
#include <gtest/gtest.h>

#include "websocket_url.hpp"

namespace harborvale::transport {
namespace {

TEST(ParseWebSocketUrl, TakesHostPortAndTargetWithSchemeDefaults) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  // ws defaults to port 80 and wss to 443, and the scheme matches in any case. The Host header
  // repeats the port only when the URL writes one, and an IPv6 host keeps its brackets there but
  // not in host.
  const Case cases[] = {
      {"ws://127.0.0.1:7879/v1/relay?role=host&remote_id=1", false, "127.0.0.1", "7879", "127.0.0.1:7879",
       "/v1/relay?role=host&remote_id=1"},
      {"ws://relay.example/v1/relay", false, "relay.example", "80", "relay.example", "/v1/relay"},
      {"wss://relay.example/v1/relay", true, "relay.example", "443", "relay.example", "/v1/relay"},
      {"WSS://relay.example:8443", true, "relay.example", "8443", "relay.example:8443", "/"},
      {"ws://[::1]:9000/x?q#frag", false, "::1", "9000", "[::1]:9000", "/x?q"},
      {"ws://user:pw@host?role=client", false, "host", "80", "host", "/?role=client"},
  };
  for (const auto& c : cases) {
    const auto url = parse_websocket_url(c.url);
    // ASSERT ends the test at the first URL that fails to parse, before url-> would read a value
    // that is not there.
    ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error();
    EXPECT_EQ(url->secure, c.secure) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->host_header, c.host_header) << c.url;
    // Fragments and user info are dropped, and an empty path becomes "/" ahead of the query, as in
    // "/?role=client".
    EXPECT_EQ(url->target, c.target) << c.url;
  }
}

TEST(ParseWebSocketUrl, RejectsUnusableUrls) {
  struct Case {
    const char* url;
    const char* error;
  };
  // The error texts are compared whole, so any change in the parser's wording fails these cases.
  const Case cases[] = {
      {"http://127.0.0.1:7879/v1/relay", "URL error: URL scheme not supported"},
      {"ftp://host/", "URL error: URL scheme not supported"},
      {"ws:///v1/relay", "URL error: No host name in the URL"},
      {"ws://:7879/v1/relay", "URL error: URL contains empty host name"},
      {" ws://127.0.0.1:7879/", "HTTP format error: invalid uri character"},
      {"ws://127.0.0.1:7879/a b", "HTTP format error: invalid uri character"},
      {"127.0.0.1:7879", "HTTP format error: invalid format"},
      {"ws://host:70000/", "HTTP format error: invalid port"},
      {"ws://host:x/", "HTTP format error: invalid port"},
      {"ws://[::1/", "HTTP format error: invalid authority"},
  };
  for (const auto& c : cases) {
    const auto url = parse_websocket_url(c.url);
    ASSERT_FALSE(url.has_value()) << c.url;
    EXPECT_EQ(url.error(), c.error) << c.url;
  }
}

}  // namespace
}  // namespace harborvale::transport
