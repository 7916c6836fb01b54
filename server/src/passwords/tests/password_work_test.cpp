#include <gtest/gtest.h>

#include <string>

#include "harborvale/passwords/password_work.hpp"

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

}  // namespace
}  // namespace harborvale::passwords
