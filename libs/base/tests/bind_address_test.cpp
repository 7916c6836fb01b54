#include <gtest/gtest.h>

#include <string>

#include "harborvale/base/bind_address.hpp"

namespace harborvale::base {
namespace {

TEST(BindAddress, AcceptsHostAndPortUpTo65535) {
  const struct {
    const char* text;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"0.0.0.0:7878", "0.0.0.0", 7878},
      {"127.0.0.1:0", "127.0.0.1", 0},  // the system picks a free port
      {"localhost:65535", "localhost", 65535},
      {"[::1]:7879", "::1", 7879},
      {"::1:80", "::1", 80},
      {"host:00080", "host", 80},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_bind_address(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(BindAddress, RejectsWhatCannotBeBound) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid socket address"},
      {"127.0.0.1", "invalid socket address"},
      {":80", "invalid socket address"},
      {"[]:80", "invalid socket address"},
      {"127.0.0.1:", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
      {"127.0.0.1:99999", "invalid port value"},
      {"127.0.0.1:18446744073709551616", "invalid port value"},
      {"127.0.0.1:notaport", "invalid port value"},
      {"127.0.0.1:+80", "invalid port value"},
      {"127.0.0.1:-1", "invalid port value"},
      {"127.0.0.1: 80", "invalid port value"},
      {"127.0.0.1:80 ", "invalid port value"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_bind_address(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace harborvale::base
