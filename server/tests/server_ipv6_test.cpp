// Per-address limits over IPv6 against the real server: two addresses of one
// /64 count as one client. The test adds two such addresses to lo in a
// network namespace of its own (which takes root); without them both are
// ::1, and the limits are seen to hold for ::1 as they do for IPv4.

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harborvale/test_support/own_network.hpp"
#include "server_process.hpp"

namespace harborvale::server_tests {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;
using test_support::http_request_from;

// /proc/net/tcp6's way of writing ::1 and the unspecified address.
constexpr const char* kLoopback6 = "00000000000000000000000001000000";
constexpr const char* kAny6 = "00000000000000000000000000000000";

// Two addresses of one unique-local /64, on lo in the test's own network
// namespace, so that they go with the test however it ends.
class SameNetworkAddresses {
 public:
  SameNetworkAddresses() {
    if (!test_support::enter_own_network()) return;
    const std::string network = test_support::random_unique_local_48() + ":0001::";
    const std::vector<std::string> addresses{network + "2", network + "3"};
    if (test_support::add_loopback_addresses(addresses)) added_ = addresses;
  }

  // The two addresses, or ::1 twice when they could not be added.
  std::vector<std::string> pair() const { return added_.empty() ? std::vector<std::string>{"::1", "::1"} : added_; }
  bool added() const { return !added_.empty(); }
  std::string key() const { return added_.empty() ? "0000:0000:0000:0000::/64" : added_.front().substr(0, 19) + "::/64"; }

 private:
  std::vector<std::string> added_;
};

// A connection to the relay on ::1 that sends nothing.
std::unique_ptr<tcp::socket> silent_connection(net::io_context& io, const std::string& source, std::uint16_t port) {
  auto socket = std::make_unique<tcp::socket>(io, tcp::v6());
  socket->bind({net::ip::make_address(source), 0});
  socket->connect({net::ip::make_address("::1"), port});
  return socket;
}

// True when the peer closes the connection within `limit`.
bool closed_within(tcp::socket& socket, std::chrono::milliseconds limit) {
  pollfd watched{socket.native_handle(), POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  boost::system::error_code ec;
  socket.read_some(net::buffer(&byte, 1), ec);
  return ec == net::error::eof || ec == net::error::connection_reset;
}

std::string connect_body(const std::string& password) {
  return R"({"source_remote_id":5,"target_remote_id":1001,"password":")" + password + R"("})";
}

TEST(ServerIpv6, AddressesOfOneSlash64CountAsOneClientInTheHttpHalfAndTheRelay) {
  SameNetworkAddresses network;
  const auto pair = network.pair();
  TempDir dir;
  ServerProcess server(dir.path(), {{"HARBORVALE_DB_PATH", "nodes.db"},
                                    {"HARBORVALE_SERVER_BIND", "[::]:0"},
                                    {"HARBORVALE_RELAY_BIND", "[::1]:0"}});
  const std::uint16_t port = server.wait_until_serving(kAny6);
  ASSERT_NE(port, 0);
  const std::uint16_t relay_port = server.relay_port(kLoopback6);
  ASSERT_NE(relay_port, 0);
  ASSERT_EQ(http_request_from("::1", port, "POST", "/v1/nodes/register",
                              R"({"remote_id":1001,"require_password":true,"password":"alpha"})")
                .status,
            200u);

  // Mistyped passwords from one address of the /64 make the other wait too ...
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_EQ(http_request_from(pair[0], port, "POST", "/v1/nodes/connect", connect_body("alpah")).status, 401u);
  }
  EXPECT_EQ(http_request_from(pair[1], port, "POST", "/v1/nodes/connect", connect_body("alpha")).status, 429u);
  // ... but no other client: an IPv4 one (mapped on the dual-stack socket), or another /64.
  EXPECT_EQ(http_request_from("127.0.0.2", port, "POST", "/v1/nodes/connect", connect_body("alpha")).status, 200u);
  if (network.added()) {
    EXPECT_EQ(http_request_from("::1", port, "POST", "/v1/nodes/connect", connect_body("alpha")).status, 200u);
  }

  // Unfinished relay handshakes from both addresses share one address's places.
  constexpr int kHandshakesPerAddress = 64;
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> silent;
  for (int i = 0; i < kHandshakesPerAddress; ++i) silent.push_back(silent_connection(io, pair[i % 2], relay_port));
  auto refused = silent_connection(io, pair[1], relay_port);
  EXPECT_TRUE(closed_within(*refused, 3s));
  EXPECT_TRUE(server.child().wait_for_line("relay: rejected connection: too many unfinished handshakes from " +
                                               network.key(),
                                           test_support::LineWait{.stream = test_support::Stream::Err}))
      << server.standard_error();
  if (network.added()) {
    auto other = silent_connection(io, "::1", relay_port);
    EXPECT_FALSE(closed_within(*other, 500ms));
  }
}

}  // namespace
}  // namespace harborvale::server_tests
