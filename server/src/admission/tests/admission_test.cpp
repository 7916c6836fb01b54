#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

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

TEST(AdmissionTickets, ATicketAdmitsOneViewerOfItsRemoteIdWithinItsLifetime) {
  ManualClock clock;
  Admission admission(clock.source());
  const std::string refusal = "no valid session for remote_id 42";

  const std::string ticket = admission.issue_ticket(42);
  EXPECT_GE(ticket.size(), 22u);  // at least 128 bits
  EXPECT_EQ(ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(admission.admit_client(42, std::nullopt), refusal);
  EXPECT_EQ(admission.admit_client(42, ""), refusal);
  EXPECT_EQ(admission.admit_client(42, admission.issue_ticket(43)), refusal);  // another ID's ticket
  EXPECT_EQ(admission.admit_client(43, ticket), "no valid session for remote_id 43");
  clock.advance(kTicketLifetime - 1ms);
  EXPECT_EQ(admission.admit_client(42, ticket), std::nullopt);
  EXPECT_EQ(admission.admit_client(42, ticket), refusal);  // used up

  const std::string late = admission.issue_ticket(42);
  clock.advance(kTicketLifetime);
  EXPECT_EQ(admission.admit_client(42, late), refusal);
  EXPECT_EQ(admission.ticket_count(), 0u);  // expired ones are gone
}

TEST(AdmissionTickets, TheOldestTicketGoesWhenTheTableIsFull) {
  ManualClock clock;
  Admission admission(clock.source());
  const std::string first = admission.issue_ticket(1);
  const std::string second = admission.issue_ticket(1);
  for (std::size_t i = 2; i < kMaxTickets; ++i) admission.issue_ticket(2);
  EXPECT_EQ(admission.ticket_count(), kMaxTickets);
  admission.issue_ticket(3);
  EXPECT_EQ(admission.ticket_count(), kMaxTickets);
  EXPECT_NE(admission.admit_client(1, first), std::nullopt);
  EXPECT_EQ(admission.admit_client(1, second), std::nullopt);
}

}  // namespace
}  // namespace harborvale::admission
