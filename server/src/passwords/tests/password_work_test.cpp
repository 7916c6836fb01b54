#include <gtest/gtest.h>

#include <string>

#include "harborvale/passwords/password_work.hpp"
#include "harborvale/passwords/verified_passwords.hpp"
#include "harborvale/test_support/manual_clock.hpp"

namespace harborvale::passwords {
namespace {

TEST(PasswordWork, TheVerdictTellsAWrongPasswordFromAFailedCheck) {
  const PasswordHasher hasher{
      [](std::string_view password) -> HashOutcome { return "hash:" + std::string(password); },
      [](std::string_view password, std::string_view phc) -> VerifyOutcome {
        if (phc == "broken") return std::unexpected(std::string("invalid PHC"));
        return phc == "hash:" + std::string(password);
      }};
  struct Case {
    std::string password;
    std::string phc;
    PasswordVerdict verdict;
  };
  for (const auto& c : {Case{"pw", "hash:pw", PasswordVerdict::Matched},
                        Case{"guess", "hash:pw", PasswordVerdict::WrongPassword},
                        Case{"pw", "broken", PasswordVerdict::CheckFailed}}) {
    auto work = PasswordWork::immediate(hasher);
    EXPECT_EQ(work.verdict(), PasswordVerdict::NotChecked);
    ASSERT_TRUE(work.verify(c.password, c.phc));
    EXPECT_EQ(work.verdict(), c.verdict) << c.password << " " << c.phc;
  }

  // A deferred check has no verdict until its outcome is in and the handler
  // asks again; handing in an outcome starts the handler's pass afresh.
  auto work = PasswordWork::deferred();
  EXPECT_FALSE(work.verify("guess", "hash:pw"));
  EXPECT_EQ(work.verdict(), PasswordVerdict::NotChecked);
  work.provide(*work.missing(), VerifyOutcome(false));
  ASSERT_TRUE(work.verify("guess", "hash:pw"));
  EXPECT_EQ(work.verdict(), PasswordVerdict::WrongPassword);
  work.provide(HashTask{"other"}, HashOutcome("hash:other"));
  EXPECT_EQ(work.verdict(), PasswordVerdict::NotChecked);
}

TEST(VerifiedPasswords, ARightPasswordRecentlyVerifiedMatchesWithoutARun) {
  test_support::ManualClock clock;
  VerifiedPasswords verified(clock.source(), 2);
  verified.remember("phc-a", "right");
  EXPECT_TRUE(verified.matches("phc-a", "right"));
  EXPECT_FALSE(verified.matches("phc-a", "wrong"));
  EXPECT_FALSE(verified.matches("phc-b", "right"));  // a changed password is a new hash

  // Each match keeps it for another lifetime; unmatched, it is forgotten.
  clock.advance(kVerifiedPasswordLifetime - std::chrono::seconds(1));
  EXPECT_TRUE(verified.matches("phc-a", "right"));
  clock.advance(kVerifiedPasswordLifetime);
  EXPECT_FALSE(verified.matches("phc-a", "right"));

  // Bounded: the least recently verified makes room.
  verified.remember("phc-1", "one");
  verified.remember("phc-2", "two");
  EXPECT_TRUE(verified.matches("phc-1", "one"));
  verified.remember("phc-3", "three");
  EXPECT_EQ(verified.size(), 2u);
  EXPECT_TRUE(verified.matches("phc-1", "one"));
  EXPECT_FALSE(verified.matches("phc-2", "two"));

  // A deferred request finds a remembered match at once, and the outcome of
  // a run that matched is remembered; a wrong password still needs a run.
  auto work = PasswordWork::deferred(&verified);
  ASSERT_TRUE(work.verify("one", "phc-1"));
  EXPECT_EQ(work.verdict(), PasswordVerdict::Matched);
  auto guess = PasswordWork::deferred(&verified);
  EXPECT_FALSE(guess.verify("guess", "phc-1"));
  auto fresh = PasswordWork::deferred(&verified);
  EXPECT_FALSE(fresh.verify("four", "phc-4"));
  ASSERT_TRUE(fresh.missing());
  fresh.provide(*fresh.missing(), VerifyOutcome(true));
  EXPECT_TRUE(verified.matches("phc-4", "four"));
}

}  // namespace
}  // namespace harborvale::passwords
