#pragma once

// Guarded<T>: a value behind a mutex that remembers when a holder of the lock
// left by an exception. Such a value may be half-updated, so every later lock
// reports the mark and each caller maps it to its own error text.

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace harborvale::base {

struct Poisoned {};

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_start_(other.exceptions_at_start_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_start_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Locks the value. A poisoned value still gets locked and released, but the
  // caller is told instead of being handed the value.
  std::expected<Guard, Poisoned> lock() {
    Guard guard(this);
    if (poisoned_) return std::unexpected(Poisoned{});
    return guard;
  }

  // Locks the value whether or not it is poisoned (for clearing or inspection).
  Guard lock_ignoring_poison() { return Guard(this); }

  bool is_poisoned() const {
    std::lock_guard<std::mutex> l(mutex_);
    return poisoned_;
  }

  // Marks the value poisoned, as a holder leaving by an exception would.
  void poison() {
    std::lock_guard<std::mutex> l(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace harborvale::base
