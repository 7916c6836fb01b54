/*
 * Runs a request handler's password work in passes. The handler calls hash or verify, and
 * outcome_of answers from outcomes already known, then from the memory of verified passwords, then
 * from an immediate hasher if one is set. Otherwise the task is recorded as missing and nothing is
 * returned, so the handler stops. provide later supplies the outcome from elsewhere and the
 * handler runs again from the start. again resets per pass state for a fresh run.
 */
#include "harborvale/passwords/password_work.hpp"

#include <fmt/format.h>

#include "harborvale/crypto/password.hpp"
#include "harborvale/passwords/verified_passwords.hpp"

namespace harborvale::passwords {

PasswordOutcome PasswordHasher::run(const PasswordTask& task) const {
  if (const auto* h = std::get_if<HashTask>(&task)) return hash(h->password);
  const auto& v = std::get<VerifyTask>(task);
  return verify(v.password, v.phc);
}

PasswordHasher argon2_hasher() {
  return PasswordHasher{
      [](std::string_view password) -> HashOutcome {
        auto hash = crypto::hash_password(password);
        if (!hash) return std::unexpected(fmt::format("{}", hash.error()));
        return std::move(*hash);
      },
      [](std::string_view password, std::string_view phc) -> VerifyOutcome {
        auto matches = crypto::verify_password(password, phc);
        if (!matches) return std::unexpected(fmt::format("{}", matches.error()));
        return *matches;
      }};
}

PasswordWork PasswordWork::immediate(PasswordHasher hasher) { return PasswordWork(std::move(hasher)); }

std::optional<PasswordOutcome> PasswordWork::outcome_of(PasswordTask task) {
  // Once a task is missing, every later call returns nothing, so at most one task is asked for per
  // pass.
  if (missing_) return std::nullopt;
  for (const auto& [known, outcome] : known_) {
    // Outcomes from earlier passes answer the same task again without rerunning it.
    if (known == task) return outcome;
  }
  if (const auto* verify = std::get_if<VerifyTask>(&task);
      verify != nullptr && verified_ != nullptr && verified_->matches(verify->phc, verify->password)) {
    // A remembered match is recorded as a true verify outcome, so the rest of the pass sees it
    // like a real run.
    PasswordOutcome matched = VerifyOutcome(true);
    known_.emplace_back(std::move(task), matched);
    return matched;
  }
  if (hasher_) {
    auto outcome = hasher_->run(task);
    known_.emplace_back(std::move(task), outcome);
    return outcome;
  }
  missing_ = std::move(task);
  return std::nullopt;
}

std::optional<HashOutcome> PasswordWork::hash(std::string_view password) {
  auto outcome = outcome_of(HashTask{std::string(password)});
  if (!outcome) return std::nullopt;
  // A hash task's outcome is always stored as a HashOutcome, so the variant read matches.
  return std::get<HashOutcome>(std::move(*outcome));
}

std::optional<VerifyOutcome> PasswordWork::verify(std::string_view password, std::string_view phc) {
  auto outcome = outcome_of(VerifyTask{std::string(password), std::string(phc)});
  if (!outcome) return std::nullopt;
  auto matches = std::get<VerifyOutcome>(std::move(*outcome));
  if (!matches) {
    // A check that could not be made is kept apart from a wrong password.
    verdict_ = PasswordVerdict::CheckFailed;
  } else {
    verdict_ = *matches ? PasswordVerdict::Matched : PasswordVerdict::WrongPassword;
  }
  return matches;
}

void PasswordWork::again() noexcept {
  missing_.reset();
  verdict_ = PasswordVerdict::NotChecked;
  proven_node_.reset();
  target_.reset();
}

void PasswordWork::provide(PasswordTask task, PasswordOutcome outcome) {
  // Only the task this pass was waiting for clears the missing mark.
  if (missing_ == task) missing_.reset();
  // The handler runs again from the start with this outcome.
  verdict_ = PasswordVerdict::NotChecked;
  proven_node_.reset();
  target_.reset();
  if (const auto* verify = std::get_if<VerifyTask>(&task); verify != nullptr && verified_ != nullptr) {
    // Only a true match is remembered; errors and wrong passwords are not.
    if (const auto* matched = std::get_if<VerifyOutcome>(&outcome); matched && matched->value_or(false)) {
      verified_->remember(verify->phc, verify->password);
    }
  }
  known_.emplace_back(std::move(task), std::move(outcome));
}

}  // namespace harborvale::passwords
