/*
 * Tests the text checks applied before the store is touched, and the empty state that new_state
 * and from_store build.
 */
#include <gtest/gtest.h>

#include "harborvale/accounts/app_state.hpp"

namespace harborvale::accounts {
namespace {

TEST(NormalizeEmail, TrimsLowerCasesAndNeedsAnAt) {
  // Normalizing trims blanks, including Unicode spaces such as U+3000 and U+2003. It lower-cases
  // by Unicode rules and requires only an '@' somewhere in the text.
  const std::pair<std::string_view, AppResult<std::string>> cases[] = {
      {"  Ana@Example.COM \t", "ana@example.com"},
      {"\u3000BOB@X\u2003", "bob@x"},
      {"ΟΔΟΣ@X", "οδος@x"},             // final sigma takes its final form
      {"\u0130@x", "i\u0307@x"},        // one character may become two
      {"@", "@"},
      {"", std::unexpected(AppError::invalid_input("email"))},
      {" \t\n", std::unexpected(AppError::invalid_input("email"))},
      {"Ana.example.com", std::unexpected(AppError::invalid_input("email must contain '@'"))},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(normalize_email(input), want) << input;

  // The length counts the trimmed bytes, before lower-casing.
  const std::string longest = "a@" + std::string(kMaxEmailBytes - 2, 'x');
  EXPECT_EQ(normalize_email("  " + longest + " "), longest);
  EXPECT_EQ(normalize_email(longest + "x"), std::unexpected(AppError::invalid_input("email too long")));
  // A very long input gets the same refusal as one byte over the limit.
  EXPECT_EQ(normalize_email(std::string(1'000'000, 'A') + "@x"),
            std::unexpected(AppError::invalid_input("email too long")));
}

TEST(CheckAccountPassword, RefusesBlankAndOverlongPasswords) {
  // A password of blanks only is refused. The limit is inclusive, so kMaxPasswordBytes bytes pass
  // and one byte more fails.
  EXPECT_EQ(check_account_password(" \t"), std::unexpected(AppError::invalid_input("password")));
  EXPECT_TRUE(check_account_password(std::string(kMaxPasswordBytes, 'p')).has_value());
  EXPECT_EQ(check_account_password(std::string(kMaxPasswordBytes + 1, 'p')),
            std::unexpected(AppError::invalid_input("password too long")));
}

TEST(RequireNonBlank, RefusesOnlyBlankTexts) {
  // U+3000 counts as blank, and the label given becomes the error detail.
  EXPECT_EQ(require_non_blank(" \u3000", "password"), std::unexpected(AppError::invalid_input("password")));
  EXPECT_EQ(require_non_blank("", "cpu"), std::unexpected(AppError::invalid_input("cpu")));
  EXPECT_TRUE(require_non_blank(" a ", "password").has_value());
}

TEST(ParseId, ReadsTrimmedUnsignedDecimals) {
  // Parsing trims blanks and accepts a leading '+', leading zeros and the full uint64 range up to
  // UINT64_MAX. Overflow, a minus sign, a bare sign, inner blanks, letters and hex prefixes all
  // fail, with the given label as the detail.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"42", 42},
      {" 42\t", 42},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = parse_id(text, "device id");
    if (want) {
      EXPECT_EQ(got, *want) << text;
    } else {
      EXPECT_EQ(got, std::unexpected(AppError::invalid_input("device id"))) << text;
    }
  }
}

TEST(AppState, StartsEmptyWithA256EntryLog) {
  auto state = AppState::new_state();
  EXPECT_EQ(state.store.get_user(1).value(), std::nullopt);
  EXPECT_EQ(state.state_store.get_authentication().value(), std::nullopt);
  EXPECT_EQ(state.key_store.get_key_pair("d").value(), std::nullopt);
  // 300 entries are written, yet only 256 are kept.
  for (int i = 0; i < 300; ++i) state.logger.log(logging::LogLevel::Info, "auth", "e");
  EXPECT_EQ(state.logger.entries().size(), 256U);
  // Writing to the logger directly adds nothing to the monitor's snapshot.
  EXPECT_EQ(state.monitor.snapshot().size(), 0U);

  const auto before = std::chrono::system_clock::now();
  EXPECT_GE(state.clock.now(), before);

  // The store handle given to from_store is the one the state works on.
  AccountStore shared;
  auto from = AppState::from_store(shared);
  from.store.create_user("a@x", "phc", state.clock.now()).value();
  EXPECT_TRUE(shared.get_user(1).value().has_value());
}

}  // namespace
}  // namespace harborvale::accounts
