#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "harborvale/base/bind_address.hpp"

namespace harborvale::base {
namespace {

using Parsed = std::expected<BindAddress, std::string>;

TEST(BindAddress, TakesAHostAndAPortUpTo65535) {
  const std::pair<const char*, BindAddress> cases[] = {
      {"0.0.0.0:7878", {"0.0.0.0", 7878}},
      {"127.0.0.1:0", {"127.0.0.1", 0}},  // the system picks a free port
      {"localhost:65535", {"localhost", 65535}},
      {"[::1]:7879", {"::1", 7879}},
      {"host:00080", {"host", 80}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_bind_address(text), Parsed(expected)) << text;
}

TEST(BindAddress, RefusesAnEmptyHostAndAPortThatIsNotPlainDigitsUpTo65535) {
  for (const char* text : {"", "127.0.0.1", ":80", "[]:80"}) {
    EXPECT_EQ(parse_bind_address(text), Parsed(std::unexpect, "invalid socket address")) << text;
  }
  for (const char* text : {"127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:99999", "127.0.0.1:18446744073709551616",
                           "127.0.0.1:notaport", "127.0.0.1:+80", "127.0.0.1:-1", "127.0.0.1: 80", "127.0.0.1:80 "}) {
    EXPECT_EQ(parse_bind_address(text), Parsed(std::unexpect, "invalid port value")) << text;
  }
}

}  // namespace
}  // namespace harborvale::base
