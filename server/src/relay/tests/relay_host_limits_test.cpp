// What one remote ID, one address and one IPv6 customer can make the relay
// hold in host connections and handshakes, paired sessions included.

#include <gtest/gtest.h>
#include <poll.h>

#include <deque>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "harborvale/addresses/customer_key.hpp"
#include "harborvale/relay/testing/relay_harness.hpp"
#include "harborvale/test_support/own_network.hpp"
#include "harborvale/test_support/files.hpp"

namespace harborvale::relay {
namespace {

using namespace testing;

struct Pair {
  std::unique_ptr<Peer> host;
  std::unique_ptr<Peer> viewer;
};

// Parks a host of `id` from `source` and pairs a viewer with it; `parked` is
// how many times the host line has been printed for `id` once it is parked.
Pair pair_once(RelayUnderTest& relay, std::uint64_t id, std::size_t parked, const char* source = "127.0.0.1") {
  Pair pair;
  pair.host = std::make_unique<Peer>(relay.port(), relay.host_target(id), source);
  EXPECT_TRUE(relay.log().wait_for(fmt::format("out: relay: host {} waiting for a peer", id), parked));
  pair.viewer = std::make_unique<Peer>(relay.port(), relay.client_target(id), "127.0.0.1");
  return pair;
}

// The relay ended the host's connection: no Close frame, and the viewer got one.
void expect_ended(Pair& pair) {
  const auto host_read = pair.host->read();
  ASSERT_FALSE(host_read.has_value());
  EXPECT_NE(host_read.error(), boost::asio::error::timed_out);
  EXPECT_FALSE(pair.host->received_close());
  const auto viewer_read = pair.viewer->read();
  ASSERT_FALSE(viewer_read.has_value());
  EXPECT_TRUE(pair.viewer->received_close());
}

void expect_passes(Pair& pair, const std::string& message) {
  ASSERT_FALSE(pair.host->send_binary(message));
  const auto got = pair.viewer->read();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data, message);
}

TEST(RelayHostLimits, OneIdPairedManyTimesHoldsOnlyItsNamedNumberOfHostConnections) {
  constexpr std::size_t kPairings = 300;
  // Each park's line shows, since the test waits for it.
  RelayLimits limits;
  limits.waiting_lines_per_window = kPairings;
  RelayUnderTest relay(limits);
  std::deque<Pair> live;
  for (std::size_t i = 1; i <= kPairings; ++i) {
    SCOPED_TRACE(i);
    live.push_back(pair_once(relay, 77, i));
    ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 77", i));
    // The new host ended the oldest of the ID's connections, never itself.
    if (live.size() > kMaxHostConnectionsPerId) {
      expect_ended(live.front());
      live.pop_front();
    }
  }
  EXPECT_TRUE(relay.log().wait_for("out: relay: session ended", kPairings - kMaxHostConnectionsPerId));
  for (std::size_t i = 0; i < live.size(); ++i) expect_passes(live[i], "still paired " + std::to_string(i));
  EXPECT_EQ(relay.log().count("out: relay: session ended"), kPairings - kMaxHostConnectionsPerId);
}

TEST(RelayHostLimits, PairedHostsCountAgainstTheirAddressButItsOwnIdsComeBack) {
  RelayLimits limits;
  limits.max_host_connections_per_address = 2;
  RelayUnderTest relay(limits);
  Pair first = pair_once(relay, 1, 1, "127.0.0.2");
  Pair second = pair_once(relay, 2, 1, "127.0.0.2");
  ASSERT_TRUE(relay.log().wait_for("out: relay: pairing client with host 2"));

  // Both are paired, and still the address has no room for another ID.
  EXPECT_THROW(Peer(relay.port(), relay.host_target(3), "127.0.0.2"), boost::system::system_error);
  EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: too many parked hosts from 127.0.0.2"));
  Peer elsewhere(relay.port(), relay.host_target(3), "127.0.0.3");
  EXPECT_TRUE(relay.log().wait_for("out: relay: host 3 waiting for a peer"));

  // A host of an ID that is there comes back, ending its own older session.
  Peer back(relay.port(), relay.host_target(1), "127.0.0.2");
  EXPECT_TRUE(relay.log().wait_for("out: relay: host 1 waiting for a peer", 2));
  expect_ended(first);
  expect_passes(second, "untouched");
}

// Addresses of one IPv6 /48 in several /64s, and one of another /48, on lo
// in the test's own network namespace (which takes root), so that they go
// with the test however it ends.
class CustomerAddresses {
 public:
  explicit CustomerAddresses(int networks) {
    if (auto own = test_support::enter_own_network(); !own) {
      why_ = own.error();
      return;
    }
    prefix_ = test_support::random_unique_local_48();
    std::vector<std::string> addresses;
    for (int n = 1; n <= networks; ++n) addresses.push_back(fmt::format("{}:{:x}::1", prefix_, n));
    addresses.push_back(fmt::format("{}:1::1", test_support::random_unique_local_48()));
    if (auto added = test_support::add_loopback_addresses(addresses); !added) {
      why_ = added.error();
      return;
    }
    added_ = std::move(addresses);
  }
  bool ready(int networks) const { return static_cast<int>(added_.size()) == networks + 1; }
  const std::string& why_not() const { return why_; }
  // The customer's n-th /64, from 0; the one after the last is another customer's.
  const char* address(std::size_t n) const { return added_[n].c_str(); }
  // The customer's key as the relay names it.
  std::string key() const { return prefix_ + "::/48"; }

 private:
  std::string prefix_;
  std::vector<std::string> added_;
  std::string why_;
};

// True when the relay closes `socket` without a byte, within a generous bound.
bool closed_unanswered(boost::asio::ip::tcp::socket& socket) {
  pollfd watched{socket.native_handle(), POLLIN, 0};
  if (::poll(&watched, 1, 10000) <= 0) return false;
  char byte;
  boost::system::error_code ec;
  socket.read_some(boost::asio::buffer(&byte, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

TEST(RelayHostLimits, OneIpv6CustomerHoldsAFewAddressesWorthOfHandshakesAndHosts) {
  constexpr int kNetworks = 5;
  CustomerAddresses customer(kNetworks);
  if (!customer.ready(kNetworks)) GTEST_SKIP() << customer.why_not();
  RelayLimits limits;
  limits.max_handshakes_per_address = 2;
  limits.max_host_connections_per_address = 1;
  RelayUnderTest relay(limits, "[::1]:0");
  const std::size_t handshakes = addresses::customer_allowance(limits.max_handshakes_per_address);
  const std::size_t hosts = addresses::customer_allowance(limits.max_host_connections_per_address);
  ASSERT_LT(handshakes, kNetworks * limits.max_handshakes_per_address);
  ASSERT_LT(hosts, static_cast<std::size_t>(kNetworks));

  boost::asio::io_context io;
  {
    // Silent connections, each /64 within its own share, fill the customer's;
    // the relay takes them in the order they connect.
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> silent;
    for (std::size_t n = 0; n <= handshakes; ++n) {
      silent.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
      connect_from(*silent.back(), relay.port(), customer.address(n % kNetworks));
    }
    EXPECT_TRUE(closed_unanswered(*silent.back()));
    EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: too many unfinished handshakes from " +
                                     customer.key()));
    // Another customer is served as usual.
    Peer other(relay.port(), relay.host_target(100), customer.address(kNetworks));
    EXPECT_TRUE(relay.log().wait_for("out: relay: host 100 waiting for a peer"));
  }

  // One host from each /64 parks until the customer's share is full.
  std::vector<std::unique_ptr<Peer>> parked;
  for (std::size_t n = 0; n < hosts; ++n) {
    std::unique_ptr<Peer> host;
    ASSERT_TRUE(test_support::poll_until([&] {
      try {
        host = std::make_unique<Peer>(relay.port(), relay.host_target(n + 1), customer.address(n));
        return true;
      } catch (const boost::system::system_error&) {
        return false;  // the silent ones' places may not be free yet
      }
    }));
    parked.push_back(std::move(host));
  }
  EXPECT_THROW(Peer(relay.port(), relay.host_target(hosts + 1), customer.address(hosts)), boost::system::system_error);
  EXPECT_TRUE(relay.log().wait_for("err: relay: rejected connection: too many parked hosts from " + customer.key()));
}

}  // namespace
}  // namespace harborvale::relay
