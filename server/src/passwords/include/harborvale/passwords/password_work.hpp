#pragma once

// Argon2 costs tens of milliseconds per run, so the HTTP thread never runs it
// itself. A request is handled with a PasswordWork that gives out only the
// outcomes already computed for that request and notes the first one it
// lacks; the handler then stops early, the computation runs elsewhere, and
// the request is handled again from the start with that outcome known. A
// handler therefore changes nothing before its last password step.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace harborvale::passwords {

// The longest password, of an account or a node: far beyond any real one,
// and it bounds what a stranger can hand to Argon2. Checked before any run.
inline constexpr std::size_t kMaxPasswordBytes = 1024;

struct HashTask {
  std::string password;
  bool operator==(const HashTask&) const = default;
};
struct VerifyTask {
  std::string password;
  std::string phc;
  bool operator==(const VerifyTask&) const = default;
};
using PasswordTask = std::variant<HashTask, VerifyTask>;

// Errors carry the hasher's display text.
using HashOutcome = std::expected<std::string, std::string>;
using VerifyOutcome = std::expected<bool, std::string>;
using PasswordOutcome = std::variant<HashOutcome, VerifyOutcome>;

// What the last password check of a request found. The guessing limits count
// a wrong password by it, whatever answer the handler built from it.
enum class PasswordVerdict { NotChecked, Matched, WrongPassword, CheckFailed };

// The account or node whose password a run checks or sets: runs at one
// target are bounded whatever the number of addresses asking.
struct PasswordTarget {
  enum class Kind { Account, Node };
  Kind kind;
  // The normalised e-mail, or the remote ID.
  std::string name;
  std::string key() const { return (kind == Kind::Account ? "account " : "node ") + name; }
};

class VerifiedPasswords;

// How a task is computed: Argon2id in the server, a stand-in in tests. Any
// thread may run it; it keeps no state.
struct PasswordHasher {
  std::function<HashOutcome(std::string_view password)> hash;
  std::function<VerifyOutcome(std::string_view password, std::string_view phc)> verify;

  PasswordOutcome run(const PasswordTask& task) const;
};

// Argon2id PHC texts; errors are the crypto library's texts.
PasswordHasher argon2_hasher();

class PasswordWork {
 public:
  // Computes each task on the calling thread when it is asked for.
  static PasswordWork immediate(PasswordHasher hasher = argon2_hasher());
  // Computes nothing: gives out only what `provide` handed in, and a match
  // `verified` remembers.
  static PasswordWork deferred(VerifiedPasswords* verified = nullptr) {
    PasswordWork work(std::nullopt);
    work.verified_ = verified;
    return work;
  }

  // nullopt: not computed yet (noted as missing); the caller stops.
  std::optional<HashOutcome> hash(std::string_view password);
  std::optional<VerifyOutcome> verify(std::string_view password, std::string_view phc);

  // The first task asked for whose outcome was not in; while it is set, the
  // handler's result means nothing.
  const std::optional<PasswordTask>& missing() const noexcept { return missing_; }
  // Tasks handed out to be computed for this request so far.
  std::size_t rounds() const noexcept { return known_.size(); }
  void provide(PasswordTask task, PasswordOutcome outcome);
  // The verdict of the last check given out since the handler last started.
  PasswordVerdict verdict() const noexcept { return verdict_; }
  // Set by a handler when the run it lacks is asked for by a node that has
  // proven its bound secret, not by someone who might be guessing.
  void for_proven_node(std::uint64_t remote_id) noexcept { proven_node_ = remote_id; }
  const std::optional<std::uint64_t>& proven_node() const noexcept { return proven_node_; }
  // Set by a handler before the step that may lack a run: whose password
  // that run is about.
  void for_target(PasswordTarget target) { target_ = std::move(target); }
  const std::optional<PasswordTarget>& target() const noexcept { return target_; }
  // The handler is to run again from the start with what is known: a
  // missing outcome is no longer noted.
  void again() noexcept;

 private:
  explicit PasswordWork(std::optional<PasswordHasher> hasher) : hasher_(std::move(hasher)) {}
  std::optional<PasswordOutcome> outcome_of(PasswordTask task);

  std::optional<PasswordHasher> hasher_;
  std::vector<std::pair<PasswordTask, PasswordOutcome>> known_;
  std::optional<PasswordTask> missing_;
  PasswordVerdict verdict_ = PasswordVerdict::NotChecked;
  std::optional<std::uint64_t> proven_node_;
  std::optional<PasswordTarget> target_;
  VerifiedPasswords* verified_ = nullptr;
};

}  // namespace harborvale::passwords
