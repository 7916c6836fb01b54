#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harborvale/addresses/client_address.hpp"
#include "harborvale/addresses/customer_key.hpp"
#include "harborvale/admission/admission.hpp"
#include "harborvale/test_support/manual_clock.hpp"

namespace harborvale::admission {
namespace {

using namespace std::chrono_literals;

using test_support::ManualClock;

TEST(AdmissionHosts, OnlyTheBoundSecretParksAHost) {
  Admission admission;
  const std::string secret = crypto::new_node_secret();
  const std::string other = crypto::new_node_secret();
  admission.remember_node_secret(7, *crypto::node_secret_digest(secret));

  EXPECT_EQ(admission.admit_host(7, secret), std::nullopt);
  const std::optional<std::string_view> refused[] = {std::nullopt, "", other, secret.substr(1), secret + "A",
                                                     "not base64 at all, and longer than any secret is"};
  for (const auto& candidate : refused) {
    EXPECT_EQ(admission.admit_host(7, candidate), "node secret mismatch for host 7") << candidate.value_or("<none>");
  }
  // A remote ID nobody bound takes no host at all, and says so.
  EXPECT_EQ(admission.admit_host(8, secret), "unknown host 8");

  admission.remember_node_secret(7, *crypto::node_secret_digest(other));
  EXPECT_EQ(admission.admit_host(7, other), std::nullopt);
  EXPECT_NE(admission.admit_host(7, secret), std::nullopt);
}

TEST(AdmissionHosts, SecretsBeyondTheCacheAreLookedUpAndFailuresRefuse) {
  Admission admission;
  const std::string secret = crypto::new_node_secret();
  const auto digest = *crypto::node_secret_digest(secret);
  std::size_t lookups = 0;
  admission.set_node_secret_lookup(
      [&](std::uint64_t id) -> std::expected<std::optional<crypto::Sha256Digest>, std::string> {
        ++lookups;
        if (id == 3) return std::unexpected("disk I/O error");
        if (id == 4) return std::nullopt;  // not bound
        return digest;                     // every other ID is bound to `secret`
      });

  // Far more bound nodes than the cache holds all park; the cache stays bounded.
  const std::uint64_t nodes = kNodeSecretCacheEntries + 500;
  for (std::uint64_t id = 10; id < 10 + nodes; ++id) ASSERT_EQ(admission.admit_host(id, secret), std::nullopt) << id;
  EXPECT_EQ(admission.cached_secret_count(), kNodeSecretCacheEntries);
  EXPECT_EQ(lookups, nodes);
  // The most recently parked are answered from the cache.
  EXPECT_EQ(admission.admit_host(10 + nodes - 1, secret), std::nullopt);
  EXPECT_EQ(lookups, nodes);

  EXPECT_EQ(admission.admit_host(4, secret), "unknown host 4");
  EXPECT_EQ(admission.admit_host(3, secret), "node secret lookup failed for host 3: disk I/O error");
  EXPECT_EQ(admission.admit_host(5, crypto::new_node_secret()), "node secret mismatch for host 5");
}

TEST(AdmissionHosts, ACachedSecretFollowsTheRegistryWithinItsLifetime) {
  ManualClock clock;
  Admission admission(clock.source());
  const std::string secret = crypto::new_node_secret();
  // What the registry holds now: bound rows 7 and 8, as registrations left them.
  std::map<std::uint64_t, crypto::Sha256Digest> rows{{7, *crypto::node_secret_digest(secret)},
                                                     {8, *crypto::node_secret_digest(secret)}};
  admission.set_node_secret_lookup(
      [&](std::uint64_t id) -> std::expected<std::optional<crypto::Sha256Digest>, std::string> {
        const auto found = rows.find(id);
        if (found == rows.end()) return std::nullopt;
        return found->second;
      });
  admission.remember_node_secret(7, rows.at(7));
  ASSERT_EQ(admission.admit_host(8, secret), std::nullopt);

  // An operator clears row 7's secret and deletes row 8.
  rows.clear();
  clock.advance(kNodeSecretCacheLifetime - 1ms);
  EXPECT_EQ(admission.admit_host(7, secret), std::nullopt);  // still cached
  clock.advance(1ms);
  EXPECT_EQ(admission.admit_host(7, secret), "unknown host 7");
  EXPECT_EQ(admission.admit_host(8, secret), "unknown host 8");
  EXPECT_EQ(admission.cached_secret_count(), 0u);
}

// A ticket for `remote_id` as the connect route issues it, from a client of its own.
std::string ticket_for(Admission& admission, std::uint64_t remote_id) {
  static std::size_t viewers = 0;
  return admission.issue_ticket(remote_id, fmt::format("viewer-{}", ++viewers)).value();
}

TEST(AdmissionTickets, ATicketAdmitsOneViewerOfItsRemoteIdWithinItsLifetime) {
  ManualClock clock;
  Admission admission(clock.source());
  const std::string refusal = "no valid session for remote_id 42";

  const std::string ticket = ticket_for(admission, 42);
  EXPECT_GE(ticket.size(), 22u);  // at least 128 bits
  EXPECT_EQ(ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(admission.admit_client(42, std::nullopt), refusal);
  EXPECT_EQ(admission.admit_client(42, ""), refusal);
  EXPECT_EQ(admission.admit_client(42, ticket_for(admission, 43)), refusal);  // another ID's ticket
  EXPECT_EQ(admission.admit_client(43, ticket), "no valid session for remote_id 43");
  clock.advance(kTicketLifetime - 1ms);
  // A check, as the relay makes before it knows whether the host is there,
  // leaves the ticket unused.
  EXPECT_EQ(admission.check_client(42, ticket), std::nullopt);
  EXPECT_EQ(admission.check_client(43, ticket), "no valid session for remote_id 43");
  EXPECT_EQ(admission.check_client(42, std::nullopt), refusal);
  EXPECT_EQ(admission.admit_client(42, ticket), std::nullopt);
  EXPECT_EQ(admission.admit_client(42, ticket), refusal);  // used up

  EXPECT_EQ(admission.check_client(42, ticket), refusal);

  const std::string late = ticket_for(admission, 42);
  clock.advance(kTicketLifetime);
  EXPECT_EQ(admission.check_client(42, late), refusal);
  EXPECT_EQ(admission.admit_client(42, late), refusal);
  EXPECT_EQ(admission.ticket_count(), 0u);  // expired ones are gone
}

// Client address keys as the HTTP half makes them.
std::string ipv4(std::size_t n) { return fmt::format("10.{}.{}.{}", n >> 16 & 255, n >> 8 & 255, n & 255); }
std::string ipv6_64(std::size_t customer, std::size_t subnet) {
  return addresses::client_address_key(fmt::format("2001:db8:{:x}:{:x}::1", customer, subnet));
}

std::expected<std::string, TicketRefusal> issue(Admission& admission, const std::string& key) {
  return admission.issue_ticket(7, key);
}

TEST(AdmissionTickets, AClientAndItsCustomerHoldABoundedNumberUntilUseOrExpiryFreesAPlace) {
  ManualClock clock;
  Admission admission(clock.source());
  const auto client_full = [](std::chrono::seconds wait) {
    return TicketRefusal{TicketRefusal::Kind::ClientFull, wait};
  };

  // One IPv4 address.
  std::vector<std::string> held;
  for (std::size_t i = 0; i < kMaxTicketsPerClient; ++i) {
    held.push_back(*issue(admission, "192.0.2.1"));
    clock.advance(100ms);
  }
  EXPECT_EQ(issue(admission, "192.0.2.1").error(), client_full(kTicketLifetime - 6s));
  EXPECT_EQ(admission.ticket_refusal("192.0.2.1"), client_full(kTicketLifetime - 6s));
  EXPECT_EQ(admission.ticket_refusal("192.0.2.2"), std::nullopt);  // its neighbour is another client
  // A used ticket frees its place at once, an expired one when its minute is up.
  ASSERT_EQ(admission.admit_client(7, held.back()), std::nullopt);
  ASSERT_TRUE(issue(admission, "192.0.2.1"));
  EXPECT_FALSE(issue(admission, "192.0.2.1"));
  clock.advance(kTicketLifetime - 6400ms - 1ms);
  EXPECT_FALSE(issue(admission, "192.0.2.1"));
  clock.advance(1ms);
  EXPECT_TRUE(issue(admission, "192.0.2.1"));
  EXPECT_EQ(admission.admit_client(7, held[1]), std::nullopt);  // the others still live their minute

  // One IPv6 customer: its /64s share addresses::customer_allowance places.
  const std::size_t subnets = addresses::customer_allowance(kMaxTicketsPerClient) / kMaxTicketsPerClient;
  for (std::size_t subnet = 0; subnet < subnets; ++subnet) {
    for (std::size_t i = 0; i < kMaxTicketsPerClient; ++i) ASSERT_TRUE(issue(admission, ipv6_64(1, subnet)));
  }
  EXPECT_EQ(issue(admission, ipv6_64(1, subnets)).error(), client_full(kTicketLifetime));
  EXPECT_TRUE(issue(admission, ipv6_64(2, 0)));  // another customer
}

TEST(AdmissionTickets, AFullStoreMakesRoomOnlyFromAClientHoldingMoreThanTheNewcomerWould) {
  ManualClock clock;
  Admission admission(clock.source());
  const std::string honest = *issue(admission, "198.51.100.7");
  const std::string second_honest = *issue(admission, "198.51.100.8");
  ASSERT_TRUE(issue(admission, "198.51.100.8"));

  // A flood from many addresses, each at its bound, far beyond the store.
  std::size_t refused = 0;
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t flooder = 0; flooder < 2 * kMaxTickets / kMaxTicketsPerClient; ++flooder) {
      for (std::size_t i = 0; i < kMaxTicketsPerClient; ++i) refused += !issue(admission, ipv4(flooder));
    }
    clock.advance(1s);
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(admission.ticket_count(), kMaxTickets);
  // A newcomer still gets one, from whoever holds the most.
  const std::string newcomer = *issue(admission, "203.0.113.9");
  EXPECT_EQ(admission.admit_client(7, honest), std::nullopt);
  EXPECT_EQ(admission.admit_client(7, second_honest), std::nullopt);
  EXPECT_EQ(admission.admit_client(7, newcomer), std::nullopt);

  // When every client holds as few as the newcomer would, nobody's goes.
  clock.advance(kTicketLifetime);
  for (std::size_t client = 0; client < kMaxTickets; ++client) ASSERT_TRUE(issue(admission, ipv4(client)));
  clock.advance(10s);
  const auto store_full = TicketRefusal{TicketRefusal::Kind::StoreFull, kTicketLifetime - 10s};
  EXPECT_EQ(issue(admission, "203.0.113.9").error(), store_full);
  EXPECT_EQ(issue(admission, ipv4(0)).error(), store_full);  // would hold 2, as nobody does
  EXPECT_EQ(admission.ticket_refusal("203.0.113.9"), store_full);
  EXPECT_EQ(admission.ticket_count(), kMaxTickets);
  clock.advance(kTicketLifetime - 10s);
  EXPECT_TRUE(issue(admission, "203.0.113.9"));
}

TEST(AdmissionTickets, AFullStoreCountsByCustomerSoManySlash64sOfFewSlash48sDisplaceNobodyElse) {
  ManualClock clock;
  Admission admission(clock.source());
  // An office behind one IPv4 address holds three unused tickets.
  std::vector<std::string> office;
  for (int i = 0; i < 3; ++i) office.push_back(*issue(admission, "198.51.100.7"));

  // 40 /48s of 250 /64s, one connect each, fill what is left and more: each
  // /64 holds fewer tickets than the office, each /48 far more.
  const std::size_t per_customer = 250;
  std::size_t refused = 0;
  for (std::size_t customer = 0; customer < 40; ++customer) {
    for (std::size_t subnet = 0; subnet < per_customer; ++subnet) {
      const auto issued = issue(admission, ipv6_64(customer, subnet));
      if (!issued) {
        ++refused;
        EXPECT_EQ(issued.error().kind, TicketRefusal::Kind::StoreFull);
      }
    }
    clock.advance(100ms);
  }
  EXPECT_EQ(admission.ticket_count(), kMaxTickets);
  EXPECT_GT(refused, 0u);
  // A fresh /64 of a flooding /48 finds no room: its /48 holds the most.
  EXPECT_EQ(issue(admission, ipv6_64(39, per_customer)).error().kind, TicketRefusal::Kind::StoreFull);

  // An honest viewer at another /48, and one at another IPv4 address, get
  // theirs from the /48 that holds the most.
  const std::string honest_v6 = *issue(admission, ipv6_64(1000, 0));
  const std::string honest_v4 = *issue(admission, "203.0.113.9");
  EXPECT_EQ(admission.ticket_count(), kMaxTickets);
  for (const auto& kept : office) EXPECT_EQ(admission.admit_client(7, kept), std::nullopt);
  EXPECT_EQ(admission.admit_client(7, honest_v6), std::nullopt);
  EXPECT_EQ(admission.admit_client(7, honest_v4), std::nullopt);
}

}  // namespace
}  // namespace harborvale::admission
