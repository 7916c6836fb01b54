// One IPv6 customer holds a /48, tens of thousands of /64s, and each /64
// counts as one client address. Against the real server: one /48's /64s
// together hold only a few addresses' worth of the HTTP half's connection
// slots, so a client elsewhere is still served. The test adds an address in
// each of many /64s of one unique-local /48 to lo, in a network namespace of
// its own (which takes root); without one it is skipped.

#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harborvale/test_support/own_network.hpp"
#include "server_process.hpp"

namespace harborvale::server_tests {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// /proc/net/tcp6's way of writing the unspecified address.
constexpr const char* kAny6 = "00000000000000000000000000000000";

// One address in each of `networks` /64s of one random unique-local /48.
std::vector<std::string> one_customers_networks(int networks) {
  const std::string customer = test_support::random_unique_local_48();
  std::vector<std::string> addresses;
  for (int network = 0; network < networks; ++network) {
    addresses.push_back(fmt::format("{}:{:04x}::2", customer, network));
  }
  return addresses;
}

// A connection to the HTTP half on ::1 from `source` that has sent the first
// byte of its head and then nothing more: it holds its slot until the head's
// deadline.
std::unique_ptr<tcp::socket> slow_head(net::io_context& io, const std::string& source, std::uint16_t port) {
  auto socket = std::make_unique<tcp::socket>(io, tcp::v6());
  socket->bind({net::ip::make_address(source), 0});
  socket->connect({net::ip::make_address("::1"), port});
  // A connection refused at once may already be closed.
  boost::system::error_code ignored;
  socket->write_some(net::buffer("G", 1), ignored);
  return socket;
}

struct Outcome {
  bool turned_away = false;
  std::string answer;
};

// Whether the server has answered or closed `socket` by now: a slow head it
// took sees neither for seconds. A refusal's answer can be lost to the reset
// that the head's byte causes once the server has closed.
Outcome outcome_of(tcp::socket& socket) {
  pollfd watched{socket.native_handle(), POLLIN, 0};
  if (::poll(&watched, 1, 0) <= 0) return {};
  char bytes[512];
  boost::system::error_code ec;
  const std::size_t got = socket.read_some(net::buffer(bytes), ec);
  return {true, std::string(bytes, got)};
}

TEST(ServerIpv6Customer, SlowHeadsFromManySlash64sOfOneSlash48LeaveOtherClientsServed) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);

  TempDir dir;
  // 160 /64s holding 16 connections each: more than all the server's slots
  // (2,048), while no /64 goes beyond its crowded share.
  constexpr int kNetworks = 160;
  constexpr int kHeadsPerNetwork = 16;
  if (auto own = test_support::enter_own_network(); !own) GTEST_SKIP() << own.error();
  const auto addresses = one_customers_networks(kNetworks);
  ASSERT_TRUE(test_support::add_loopback_addresses(addresses));

  ServerProcess server(dir.path(), {{"HARBORVALE_DB_PATH", "nodes.db"}, {"HARBORVALE_SERVER_BIND", "[::]:0"}});
  const std::uint16_t port = server.wait_until_serving(kAny6);
  ASSERT_NE(port, 0);

  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> heads;
  for (int round = 0; round < kHeadsPerNetwork; ++round) {
    for (const auto& source : addresses) heads.push_back(slow_head(io, source, port));
  }
  // The customer's share is a few addresses' worth; the rest are told so and closed.
  std::this_thread::sleep_for(500ms);
  std::size_t turned_away = 0;
  std::size_t told = 0;
  for (auto& head : heads) {
    const auto outcome = outcome_of(*head);
    turned_away += outcome.turned_away;
    told += outcome.answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
            outcome.answer.ends_with(R"({"error":"too many connections from this address"})");
  }
  EXPECT_GT(turned_away, heads.size() / 2) << "of " << heads.size();
  EXPECT_GT(told, 0u);

  // A client at IPv4, and one in another /48, are answered promptly
  // meanwhile, while the slow heads still hold their slots.
  for (int probe = 0; probe < 4; ++probe) {
    for (const char* source : {"127.0.0.1", "::1"}) {
      const auto started = Clock::now();
      const auto reply = test_support::http_request_from(source, port, "GET", "/health", "", {}, 10s);
      const auto took = Clock::now() - started;
      EXPECT_EQ(reply.status, 200u) << source;
      EXPECT_LT(took, 1s) << source << ": /health took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace
}  // namespace harborvale::server_tests
